#pragma once
// Valve map of one frame pair: both classifier masks reduced to valve cells,
// each marked cell extended along the belt by the padding (into the next
// frame where the run passes row 1023), merged and packed one bit per cell.

#include <cstdint>

constexpr int mask_rows = 1024;
constexpr int mask_columns = 1024;
constexpr int valve_channels = 256;
constexpr int mask_bytes = mask_rows * mask_columns;     // 1,048,576
constexpr int valve_cells = mask_rows * valve_channels;  // 262,144
constexpr int valve_map_bytes = valve_cells / 8;         // 32,768

// Largest padding whose remainder still fits in the next frame: a mark at the
// last row then covers that row and every row of the next frame.
constexpr int max_padding = mask_rows + 1;

// Rows of padding each channel still owes to the start of the next frame.
struct PaddingCarry {
    uint16_t rows[valve_channels] = {};
};

// Padding as it is applied: values above max_padding are cut to max_padding,
// everything else is kept (0 and below mark only the cell itself).
int effective_padding(int padding);

// cells[r * 256 + c] = 1 when any of mask columns 4c..4c+3 of row r is nonzero.
void reduce_mask(const uint8_t* mask, uint8_t* cells);

// Pads the cells of one frame: the carry is applied before row 0, then every
// marked cell sets its channel in rows r..r+P-1 of the frame and leaves the
// rows beyond row 1023 in the carry. Returns the padding used, which differs
// from padding only when it was clamped.
int pad_cells(const uint8_t* cells, int padding, PaddingCarry& carry, uint8_t* padded);

// map byte n = sum over i of (padded[8n+i] | padded_rgb[8n+i]) << i, for
// cells of 0 or 1 as pad_cells writes them.
void pack_valve_map(const uint8_t* padded, const uint8_t* padded_rgb, uint8_t* map);

// The whole build for a frame pair, with the carries of both masks kept from
// frame to frame. It runs all steps row by row, so it needs no frame-sized
// scratch and allocates nothing.
class ValveMapBuilder {
public:
    // Returns the padding used (see pad_cells).
    int build(const uint8_t* mask, const uint8_t* mask_rgb, int padding, uint8_t* map);
    // The same map in two halves, so the spectral mask is reduced while the
    // RGB mask is still on its way: begin_spectral() writes the spectral
    // cells into map, finish_rgb() adds the RGB cells. The carries change
    // only when a map is finished: one begun and left (its pair had no use
    // for it) leaves them as they were.
    int begin_spectral(const uint8_t* mask, int padding, uint8_t* map);
    void finish_rgb(const uint8_t* mask_rgb, uint8_t* map);
    void reset_carries();
    // Some channel still owes rows to the next frame.
    bool owes_rows() const;

    const PaddingCarry& carry() const { return carry_rows; }
    const PaddingCarry& carry_rgb() const { return carry_rows_rgb; }

private:
    PaddingCarry carry_rows;
    PaddingCarry carry_rows_rgb;
    // The begun map's spectral carry and padding, taken when it is finished.
    PaddingCarry begun_carry_;
    int begun_padding_ = 0;
};
