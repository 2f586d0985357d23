#include "pipeline/valve_map.h"

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "pack_valve_map reads cells as little-endian words");

int effective_padding(int padding)
{
    return padding > max_padding ? max_padding : padding;
}

void reduce_mask(const uint8_t* __restrict mask, uint8_t* __restrict cells)
{
    for (int p = 0; p < valve_cells; ++p) {
        uint32_t word;
        std::memcpy(&word, mask + 4 * p, sizeof word);
        cells[p] = word != 0;
    }
}

// One row of padding. end[c] is the first row that channel c no longer sets;
// a mark moves it to reach_end unless an earlier run reaches further.
static void pad_row(const uint8_t* __restrict cells, int16_t* __restrict end, int16_t row,
                    int16_t reach_end, uint8_t* __restrict padded)
{
    for (int c = 0; c < valve_channels; ++c) {
        int16_t e = end[c];
        if (cells[c] != 0 && e < reach_end)
            e = reach_end;
        end[c] = e;
        padded[c] = row < e;
    }
}

int pad_cells(const uint8_t* cells, int padding, PaddingCarry& carry, uint8_t* padded)
{
    const int p = effective_padding(padding);
    // A mark covers its own row and p - 1 more; with p <= 1 only its own.
    const int reach = p > 1 ? p : 1;

    // Ends run up to 2 * mask_rows, well inside int16_t.
    int16_t end[valve_channels];
    for (int c = 0; c < valve_channels; ++c)
        end[c] = static_cast<int16_t>(carry.rows[c] < mask_rows ? carry.rows[c] : mask_rows);

    for (int r = 0; r < mask_rows; ++r)
        pad_row(cells + r * valve_channels, end, static_cast<int16_t>(r),
                static_cast<int16_t>(r + reach), padded + r * valve_channels);

    // The last mark of a channel reaches furthest, so its remainder is the carry.
    for (int c = 0; c < valve_channels; ++c)
        carry.rows[c] = static_cast<uint16_t>(end[c] > mask_rows ? end[c] - mask_rows : 0);
    return p;
}

void pack_valve_map(const uint8_t* __restrict padded, const uint8_t* __restrict padded_rgb,
                    uint8_t* __restrict map)
{
    for (int n = 0; n < valve_map_bytes; ++n) {
        uint64_t bits, bits_rgb;
        std::memcpy(&bits, padded + 8 * n, sizeof bits);
        std::memcpy(&bits_rgb, padded_rgb + 8 * n, sizeof bits_rgb);
        // Cells are 0 or 1, one per byte, little-endian: fold byte i down to bit i.
        bits |= bits_rgb;
        bits |= bits >> 7;
        bits |= bits >> 14;
        bits |= bits >> 28;
        map[n] = static_cast<uint8_t>(bits);
    }
}

ValveMapBuilder::ValveMapBuilder() : scratch(4 * static_cast<size_t>(valve_cells)) {}

int ValveMapBuilder::build(const uint8_t* mask, const uint8_t* mask_rgb, int padding,
                           uint8_t* map)
{
    uint8_t* cells = scratch.data();
    uint8_t* cells_rgb = cells + valve_cells;
    uint8_t* padded = cells_rgb + valve_cells;
    uint8_t* padded_rgb = padded + valve_cells;
    reduce_mask(mask, cells);
    reduce_mask(mask_rgb, cells_rgb);
    const int used = pad_cells(cells, padding, carry_rows, padded);
    pad_cells(cells_rgb, padding, carry_rows_rgb, padded_rgb);
    pack_valve_map(padded, padded_rgb, map);
    return used;
}

void ValveMapBuilder::reset_carries()
{
    carry_rows = PaddingCarry{};
    carry_rows_rgb = PaddingCarry{};
}
