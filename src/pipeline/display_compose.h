#pragma once
// The two live pictures, composed only at the pixels the label shows. The
// label shows a picture reduced by nearest-neighbour fast scaling, so of the
// full-size composition (picture plus the stretched mask, saturated) only the
// picked pixels matter: they are gathered from the picture and the bilinear
// mask value is computed at them alone. The sampling and the interpolation
// follow Qt 5.15's fast QImage scaling and OpenCV's 8-bit INTER_LINEAR resize
// to the bit, so the result equals the full-size composition.

#include <cstddef>
#include <cstdint>
#include <vector>

struct ShownSize {
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const ShownSize& o) const { return width == o.width && height == o.height; }
    bool operator!=(const ShownSize& o) const { return !(*this == o); }
};

// The size a source of w x h takes in a box when scaled keeping its aspect
// ratio (never below 1 x 1); empty when the box is.
ShownSize fit_keeping_aspect(int source_w, int source_h, int box_w, int box_h);

// Source index of each shown column / row under fast scaling of `source`
// pixels to `shown`.
std::vector<int> fast_scale_columns(int source, int shown);
std::vector<int> fast_scale_rows(int source, int shown);

// One output sample of a linear stretch: w0 * s[i0] + w1 * s[i1], weights in
// 1/2048, indexes already clamped to the source.
struct LinearTap {
    int i0 = 0;
    int i1 = 0;
    int w0 = 2048;
    int w1 = 0;
};

// The taps of OpenCV's 8-bit INTER_LINEAR resize for output samples
// 0 .. target-1 of a stretch from `source`: across a row (weights clamped at
// the edges) and down the rows (edge rows repeated). The rounding is that of
// OpenCV's scalar fixed point; on 0/255 masks and the display's two
// stretches it gives cv::resize's bytes exactly.
std::vector<LinearTap> linear_taps_across(int source, int target);
std::vector<LinearTap> linear_taps_down(int source, int target);

// Raw 12-bit counts to 8 bits: round(v / 4095 * 255), saturated at 255.
void counts_to_8bit(const uint16_t* counts, size_t n, uint8_t* out);

// What the label shows of a picture of picture_w x picture_h with a mask of
// mask_w x mask_h stretched over it, for a label of box_w x box_h.
struct DisplayPlan {
    ShownSize shown;
    std::vector<int> columns;             // picture column of each shown column
    std::vector<int> rows;                // picture row of each shown row
    std::vector<LinearTap> mask_columns;  // mask taps at those picture columns
    std::vector<LinearTap> mask_rows;     // mask taps at those picture rows
    int box_w = 0;
    int box_h = 0;
    int picture_w = 0;
};

DisplayPlan make_display_plan(int picture_w, int picture_h, int mask_w, int mask_h, int box_w, int box_h);

// Where no picture exists yet the label's empty-area grey is the base.
constexpr uint8_t empty_grey[3] = {238, 238, 236};

// The shown pixels of a picture (R,G,B, rows `stride` bytes apart) into
// `shown` (plan.shown.width x height x 3, packed rows).
void sample_picture(const DisplayPlan& plan, const uint8_t* picture, size_t stride, uint8_t* shown);
// The same for a picture that is not there: the grey.
void fill_empty(const DisplayPlan& plan, uint8_t* shown);

// Adds the mask (mask_w bytes per row, any nonzero byte counts as 255),
// stretched bilinearly, to the shown pixels with saturation.
void overlay_mask(const DisplayPlan& plan, const uint8_t* mask, int mask_w, uint8_t* shown);
