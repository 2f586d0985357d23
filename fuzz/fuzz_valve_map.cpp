// The valve map builder with any padding, over two or three frames, against
// byte loops written the way the algorithm reads (carries wider than 8 bits,
// padding cut to max_padding), and against reduce_mask/pad_cells/
// pack_valve_map run one after the other. The carries never owe more than
// one frame.
// Input: bytes 0-1 the padding (-1000..3000), byte 2 the frame count (bit 0:
// 2 or 3), whether each frame has its own padding (bit 1, two more bytes per
// frame), whether the separate steps run too (bit 2) and whether the paddings
// are any int instead, four bytes each (bit 3); then up to 64 marks of five
// bytes each: frame and mask, a small block shape, row, column and the byte
// value (0 leaves the cells clear).

#include "fuzz_check.h"
#include "pipeline/valve_map.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int max_frames = 3;
constexpr int max_marks = 64;

// Masks stay zero between runs: only the rows written are cleared again.
uint8_t masks[max_frames][2][mask_bytes];
std::vector<int> written_rows[max_frames][2];

// Rows of a mask that may hold a nonzero byte, in increasing order; the
// byte loops skip the others, which are zero.
std::vector<int> marked_rows(int frame, int which);

struct Reference {
    int carry[2][valve_channels] = {};

    static void reduce(const uint8_t* mask, const std::vector<int>& rows, uint8_t* cells)
    {
        std::memset(cells, 0, valve_cells);
        for (int r : rows)
            for (int p = r * valve_channels; p < (r + 1) * valve_channels; ++p)
                cells[p] = mask[4 * p] != 0 || mask[4 * p + 1] != 0 || mask[4 * p + 2] != 0 ||
                           mask[4 * p + 3] != 0;
    }

    static void pad(const uint8_t* cells, const std::vector<int>& rows, int padding, int* carry_rows,
                    uint8_t* padded)
    {
        const int p = padding > mask_rows + 1 ? mask_rows + 1 : padding;
        std::memset(padded, 0, valve_cells);
        for (int c = 0; c < valve_channels; ++c) {
            for (int r = 0; r < carry_rows[c]; ++r)
                padded[r * valve_channels + c] = 1;
            carry_rows[c] = 0;
        }
        for (int r : rows)
            for (int c = 0; c < valve_channels; ++c) {
                if (!cells[r * valve_channels + c])
                    continue;
                padded[r * valve_channels + c] = 1;
                for (int k = r; k < r + p && k < mask_rows; ++k)
                    padded[k * valve_channels + c] = 1;
                if (r + p > mask_rows)
                    carry_rows[c] = p - (mask_rows - r);
            }
    }

    void build(int frame, int padding, uint8_t* map)
    {
        static uint8_t cells[2][valve_cells], padded[2][valve_cells];
        for (int m = 0; m < 2; ++m) {
            const std::vector<int> rows = marked_rows(frame, m);
            reduce(masks[frame][m], rows, cells[m]);
            pad(cells[m], rows, padding, carry[m], padded[m]);
        }
        for (int n = 0; n < valve_map_bytes; ++n) {
            int byte = 0;
            for (int i = 0; i < 8; ++i)
                byte += (padded[0][8 * n + i] | padded[1][8 * n + i]) << i;
            map[n] = static_cast<uint8_t>(byte);
        }
    }
};

// The three steps on their own, each over a whole frame.
struct Steps {
    PaddingCarry carry[2];

    int build(const uint8_t* mask, const uint8_t* mask_rgb, int padding, uint8_t* map)
    {
        static uint8_t cells[2][valve_cells], padded[2][valve_cells];
        reduce_mask(mask, cells[0]);
        reduce_mask(mask_rgb, cells[1]);
        const int p = pad_cells(cells[0], padding, carry[0], padded[0]);
        FUZZ_CHECK(pad_cells(cells[1], padding, carry[1], padded[1]) == p, "the two masks padded differently");
        pack_valve_map(padded[0], padded[1], map);
        return p;
    }
};

class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool has(size_t n) const { return at + n <= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int padding()
    {
        const int high = byte();
        const int low = byte();
        return (high << 8 | low) % 4001 - 1000;
    }
    int any_int()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | byte();
        return static_cast<int>(value);
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

void mark(Input& in, int frames)
{
    const uint8_t how = in.byte();
    const int frame = how % frames;
    const int which = how >> 2 & 1;
    const int height = 1 + (how >> 3 & 7);   // rows
    const int width = 1 + (how >> 6 & 3) * 3;  // columns
    const uint8_t row_high = in.byte(), row_low = in.byte();
    const uint8_t column_high = in.byte(), column_low = in.byte();
    const int row = (row_high & 3) << 8 | row_low;
    const int column = (column_high & 3) << 8 | column_low;
    const auto value = static_cast<uint8_t>(row_high >> 2 | (column_high & 0xFC));
    uint8_t* mask = masks[frame][which];
    for (int r = row; r < row + height && r < mask_rows; ++r) {
        written_rows[frame][which].push_back(r);
        for (int c = column; c < column + width && c < mask_columns; ++c)
            mask[r * mask_columns + c] = value;
    }
}

std::vector<int> marked_rows(int frame, int which)
{
    std::vector<int> rows = written_rows[frame][which];
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void clear_masks()
{
    for (int f = 0; f < max_frames; ++f)
        for (int m = 0; m < 2; ++m) {
            for (int r : written_rows[f][m])
                std::memset(masks[f][m] + r * mask_columns, 0, mask_columns);
            written_rows[f][m].clear();
        }
}

void check_carries(const PaddingCarry& carry, const int* reference)
{
    for (int c = 0; c < valve_channels; ++c) {
        FUZZ_CHECK(carry.rows[c] <= mask_rows, "a carry owes more than one frame");
        FUZZ_CHECK(carry.rows[c] == reference[c], "carry differs from the byte loops");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    int paddings[max_frames];
    paddings[0] = in.padding();
    const uint8_t layout = in.byte();
    const int frames = 2 + (layout & 1);
    // The separate steps double the time of a run, so only some inputs take them.
    const bool with_steps = layout & 4;
    if (layout & 8)
        paddings[0] = in.any_int();
    for (int f = 1; f < frames; ++f)
        paddings[f] = layout & 2 ? (layout & 8 ? in.any_int() : in.padding()) : paddings[0];
    for (int n = 0; n < max_marks && in.has(5); ++n)
        mark(in, frames);

    static ValveMapBuilder builder;
    static Reference reference;
    static Steps steps;
    builder.reset_carries();
    reference = Reference();
    steps = Steps();
    static uint8_t map[valve_map_bytes], expected[valve_map_bytes], stepped[valve_map_bytes];
    for (int f = 0; f < frames; ++f) {
        const int p = paddings[f];
        const int used = builder.build(masks[f][0], masks[f][1], p, map);
        FUZZ_CHECK(used == std::min(p, max_padding) && used == effective_padding(p), "padding not cut to max_padding");
        reference.build(f, p, expected);
        FUZZ_CHECK(std::memcmp(map, expected, valve_map_bytes) == 0, "map differs from the byte loops");
        check_carries(builder.carry(), reference.carry[0]);
        check_carries(builder.carry_rgb(), reference.carry[1]);
        if (with_steps) {
            FUZZ_CHECK(steps.build(masks[f][0], masks[f][1], p, stepped) == used, "the steps used another padding");
            FUZZ_CHECK(std::memcmp(stepped, expected, valve_map_bytes) == 0, "steps' map differs from the byte loops");
            check_carries(steps.carry[0], reference.carry[0]);
            check_carries(steps.carry[1], reference.carry[1]);
        }
    }
    clear_masks();
    return 0;
}
