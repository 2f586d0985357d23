#include "pipeline/valve_map.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "pack_row reads cells as little-endian words");

// Everything works a row at a time, so the builder can run all steps on one
// row while it sits in the first-level cache. The fixed trip counts let GCC
// vectorise the loops at -O2.

static void reduce_row(const uint8_t* __restrict mask_row, uint8_t* __restrict cells)
{
    for (int c = 0; c < valve_channels; ++c) {
        uint32_t word;
        std::memcpy(&word, mask_row + 4 * c, sizeof word);
        cells[c] = word != 0;
    }
}

// Padding of one mask, row after row. end[c] is the first row that channel c
// no longer sets; it runs up to 2 * mask_rows, well inside int16_t.
struct RowPadder {
    int16_t end[valve_channels];
    int16_t reach;  // rows a mark covers, its own included

    RowPadder(const PaddingCarry& carry, int padding)
        : reach(static_cast<int16_t>(padding > 1 ? padding : 1))
    {
        for (int c = 0; c < valve_channels; ++c)
            end[c] = static_cast<int16_t>(carry.rows[c] < mask_rows ? carry.rows[c] : mask_rows);
    }

    void row(const uint8_t* __restrict cells, int r, uint8_t* __restrict padded)
    {
        const auto row_index = static_cast<int16_t>(r);
        const auto reach_end = static_cast<int16_t>(r + reach);
        int16_t* __restrict ends = end;
        for (int c = 0; c < valve_channels; ++c) {
            // reach_end where marked, else 0, so a max needs no branch or blend
            const auto mark_end =
                static_cast<int16_t>(-static_cast<int16_t>(cells[c] != 0) & reach_end);
            const int16_t e = ends[c] > mark_end ? ends[c] : mark_end;
            ends[c] = e;
            padded[c] = row_index < e;
        }
    }

    // The last mark of a channel reaches furthest, so its remainder is the carry.
    void finish(PaddingCarry& carry) const
    {
        for (int c = 0; c < valve_channels; ++c)
            carry.rows[c] = static_cast<uint16_t>(end[c] > mask_rows ? end[c] - mask_rows : 0);
    }
};

static void pack_row(const uint8_t* __restrict padded, const uint8_t* __restrict padded_rgb,
                     uint8_t* __restrict map_row)
{
    for (int n = 0; n < valve_channels / 8; ++n) {
        uint64_t bits, bits_rgb;
        std::memcpy(&bits, padded + 8 * n, sizeof bits);
        std::memcpy(&bits_rgb, padded_rgb + 8 * n, sizeof bits_rgb);
        // Eight cells of 0 or 1: the multiply gathers byte i into bit 56 + i
        // without carries.
        map_row[n] = static_cast<uint8_t>(((bits | bits_rgb) * 0x0102040810204080ull) >> 56);
    }
}

int effective_padding(int padding)
{
    return padding > max_padding ? max_padding : padding;
}

void reduce_mask(const uint8_t* mask, uint8_t* cells)
{
    for (int r = 0; r < mask_rows; ++r)
        reduce_row(mask + r * mask_columns, cells + r * valve_channels);
}

int pad_cells(const uint8_t* cells, int padding, PaddingCarry& carry, uint8_t* padded)
{
    const int p = effective_padding(padding);
    RowPadder padder(carry, p);
    for (int r = 0; r < mask_rows; ++r)
        padder.row(cells + r * valve_channels, r, padded + r * valve_channels);
    padder.finish(carry);
    return p;
}

void pack_valve_map(const uint8_t* padded, const uint8_t* padded_rgb, uint8_t* map)
{
    for (int r = 0; r < mask_rows; ++r)
        pack_row(padded + r * valve_channels, padded_rgb + r * valve_channels,
                 map + r * (valve_channels / 8));
}

#if defined(__SSE2__)

// All steps of one row in SSE2 registers: the nonzero test of each 4-byte
// group becomes a 16-bit lane mask for the run ends, and the padded lanes
// are packed to bits by movemask.
struct PaddedLanes {
    __m128i row_index, reach_end;

    // Lanes of 8 channels starting at c: all ones where the channel is set in row r.
    __m128i operator()(const uint8_t* mask_row, int16_t* end, int c) const
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_row + 4 * c));
        const __m128i high =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_row + 4 * c + 16));
        const __m128i empty =
            _mm_packs_epi32(_mm_cmpeq_epi32(low, zero), _mm_cmpeq_epi32(high, zero));
        auto* ends = reinterpret_cast<__m128i*>(end + c);
        const __m128i e = _mm_max_epi16(_mm_loadu_si128(ends), _mm_andnot_si128(empty, reach_end));
        _mm_storeu_si128(ends, e);
        return _mm_cmpgt_epi16(e, row_index);
    }
};

// One mask's cells into the map's bits; with `merge` they are ORed into
// what the map holds.
template <bool merge>
static void build_half(const uint8_t* mask, RowPadder& padder, uint8_t* map)
{
    for (int r = 0; r < mask_rows; ++r) {
        const PaddedLanes lanes{_mm_set1_epi16(static_cast<int16_t>(r)),
                                _mm_set1_epi16(static_cast<int16_t>(r + padder.reach))};
        const uint8_t* row = mask + r * mask_columns;
        uint8_t* map_row = map + r * (valve_channels / 8);
        for (int c = 0; c < valve_channels; c += 16) {
            auto bits = static_cast<uint16_t>(
                _mm_movemask_epi8(_mm_packs_epi16(lanes(row, padder.end, c), lanes(row, padder.end, c + 8))));
            if (merge) {
                uint16_t held;
                std::memcpy(&held, map_row + c / 8, sizeof held);
                bits = static_cast<uint16_t>(bits | held);
            }
            std::memcpy(map_row + c / 8, &bits, sizeof bits);
        }
    }
}

#else

template <bool merge>
static void build_half(const uint8_t* mask, RowPadder& padder, uint8_t* map)
{
    static const uint8_t none[valve_channels] = {};
    uint8_t cells[valve_channels], padded[valve_channels], bits[valve_channels / 8];
    for (int r = 0; r < mask_rows; ++r) {
        reduce_row(mask + r * mask_columns, cells);
        padder.row(cells, r, padded);
        uint8_t* map_row = map + r * (valve_channels / 8);
        pack_row(padded, none, bits);
        for (int n = 0; n < valve_channels / 8; ++n)
            map_row[n] = merge ? static_cast<uint8_t>(map_row[n] | bits[n]) : bits[n];
    }
}

#endif

int ValveMapBuilder::build(const uint8_t* mask, const uint8_t* mask_rgb, int padding, uint8_t* map)
{
    const int used = begin_spectral(mask, padding, map);
    finish_rgb(mask_rgb, map);
    return used;
}

int ValveMapBuilder::begin_spectral(const uint8_t* mask, int padding, uint8_t* map)
{
    begun_padding_ = effective_padding(padding);
    RowPadder padder(carry_rows, begun_padding_);
    build_half<false>(mask, padder, map);
    padder.finish(begun_carry_);
    return begun_padding_;
}

void ValveMapBuilder::finish_rgb(const uint8_t* mask_rgb, uint8_t* map)
{
    RowPadder padder(carry_rows_rgb, begun_padding_);
    build_half<true>(mask_rgb, padder, map);
    padder.finish(carry_rows_rgb);
    carry_rows = begun_carry_;
}

void ValveMapBuilder::reset_carries()
{
    carry_rows = PaddingCarry{};
    carry_rows_rgb = PaddingCarry{};
}

bool ValveMapBuilder::owes_rows() const
{
    for (int c = 0; c < valve_channels; ++c)
        if (carry_rows.rows[c] || carry_rows_rgb.rows[c])
            return true;
    return false;
}
