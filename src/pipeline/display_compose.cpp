#include "display_compose.h"

#include <algorithm>
#include <cmath>

namespace {

// Qt's raster engine samples in 16.16 fixed point at pixel centres, with the
// inverse matrix nudged by 1/65536 so exact centres round down.
struct FixedStep {
    double inverse;
    double offset;
};

FixedStep fixed_step(int source, int shown)
{
    const double scale = double(shown) / source;
    const double inverse = 1.0 / scale;
    return {inverse, -((1.0 / 65536) * scale) * inverse};
}

int fixed_position(const FixedStep& step, int at)
{
    return int((step.inverse * (at + 0.5) + step.offset) * 65536);
}

// Pixels of the fetch buffer the raster engine fills at once; a longer span
// starts again from the exact position.
constexpr int fetch_chunk = 2048;

}  // namespace

ShownSize fit_keeping_aspect(int source_w, int source_h, int box_w, int box_h)
{
    if (box_w <= 0 || box_h <= 0 || source_w <= 0 || source_h <= 0)
        return {};
    const long long rw = (long long)box_h * source_w / source_h;
    ShownSize s;
    if (rw <= box_w)
        s = {int(rw), box_h};
    else
        s = {box_w, int((long long)box_w * source_h / source_w)};
    s.width = std::max(s.width, 1);
    s.height = std::max(s.height, 1);
    return s;
}

std::vector<int> fast_scale_columns(int source, int shown)
{
    std::vector<int> index(std::max(shown, 0));
    if (source <= 0)
        return index;
    const FixedStep step = fixed_step(source, shown);
    const int fdx = int(step.inverse * 65536);
    for (int start = 0; start < shown; start += fetch_chunk) {
        int fx = fixed_position(step, start);
        const int end = std::min(shown, start + fetch_chunk);
        for (int d = start; d < end; ++d, fx += fdx)
            index[d] = std::clamp(fx >> 16, 0, source - 1);
    }
    return index;
}

std::vector<int> fast_scale_rows(int source, int shown)
{
    std::vector<int> index(std::max(shown, 0));
    if (source <= 0)
        return index;
    const FixedStep step = fixed_step(source, shown);
    for (int d = 0; d < shown; ++d)
        index[d] = std::clamp(fixed_position(step, d) >> 16, 0, source - 1);
    return index;
}

namespace {

// OpenCV's centre-aligned source position of output sample d.
void linear_position(double scale, int d, int& s, float& f)
{
    f = float((d + 0.5) * scale - 0.5);
    s = int(std::floor(f));
    f -= s;
}

LinearTap weighted(int i0, int i1, float f)
{
    return {i0, i1, int(std::lrint((1.f - f) * 2048)), int(std::lrint(f * 2048))};
}

}  // namespace

std::vector<LinearTap> linear_taps_across(int source, int target)
{
    std::vector<LinearTap> taps(std::max(target, 0));
    if (source <= 0)
        return taps;
    const double scale = 1.0 / (double(target) / source);
    for (int d = 0; d < target; ++d) {
        int s;
        float f;
        linear_position(scale, d, s, f);
        if (s < 0)
            f = 0, s = 0;
        if (s >= source - 1)
            f = 0, s = source - 1;
        taps[d] = weighted(s, std::min(s + 1, source - 1), f);
    }
    return taps;
}

std::vector<LinearTap> linear_taps_down(int source, int target)
{
    std::vector<LinearTap> taps(std::max(target, 0));
    if (source <= 0)
        return taps;
    const double scale = 1.0 / (double(target) / source);
    for (int d = 0; d < target; ++d) {
        int s;
        float f;
        linear_position(scale, d, s, f);
        taps[d] = weighted(std::clamp(s, 0, source - 1), std::clamp(s + 1, 0, source - 1), f);
    }
    return taps;
}

void counts_to_8bit(const uint16_t* counts, size_t n, uint8_t* out)
{
    // v * 255 / 4095 never falls on a half, so integer rounding matches the
    // floating-point conversion.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = std::min<uint32_t>(counts[i], 4095);
        out[i] = uint8_t((v * 255 + 2047) / 4095);
    }
}

DisplayPlan make_display_plan(int picture_w, int picture_h, int mask_w, int mask_h, int box_w, int box_h)
{
    DisplayPlan plan;
    plan.box_w = box_w;
    plan.box_h = box_h;
    plan.shown = fit_keeping_aspect(picture_w, picture_h, box_w, box_h);
    if (plan.shown.empty())
        return plan;
    plan.columns = fast_scale_columns(picture_w, plan.shown.width);
    plan.rows = fast_scale_rows(picture_h, plan.shown.height);
    const std::vector<LinearTap> across = linear_taps_across(mask_w, picture_w);
    const std::vector<LinearTap> along = linear_taps_down(mask_h, picture_h);
    for (int c : plan.columns)
        plan.mask_columns.push_back(across[c]);
    for (int r : plan.rows)
        plan.mask_rows.push_back(along[r]);
    return plan;
}

void sample_picture(const DisplayPlan& plan, const uint8_t* picture, size_t stride, uint8_t* shown)
{
    for (int r = 0; r < plan.shown.height; ++r) {
        const uint8_t* row = picture + size_t(plan.rows[r]) * stride;
        uint8_t* out = shown + size_t(r) * plan.shown.width * 3;
        for (int c = 0; c < plan.shown.width; ++c, out += 3) {
            const uint8_t* p = row + size_t(plan.columns[c]) * 3;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
        }
    }
}

void fill_empty(const DisplayPlan& plan, uint8_t* shown)
{
    const size_t pixels = size_t(plan.shown.width) * plan.shown.height;
    for (size_t p = 0; p < pixels; ++p, shown += 3) {
        shown[0] = empty_grey[0];
        shown[1] = empty_grey[1];
        shown[2] = empty_grey[2];
    }
}

namespace {

// The horizontal pass at one shown column, in 1/2048 of 255.
inline int across(const uint8_t* mask_row, const LinearTap& t)
{
    return (mask_row[t.i0] ? 255 * t.w0 : 0) + (mask_row[t.i1] ? 255 * t.w1 : 0);
}

}  // namespace

void overlay_mask(const DisplayPlan& plan, const uint8_t* mask, int mask_w, uint8_t* shown)
{
    for (int r = 0; r < plan.shown.height; ++r) {
        const LinearTap& down = plan.mask_rows[r];
        const uint8_t* row0 = mask + size_t(down.i0) * mask_w;
        const uint8_t* row1 = mask + size_t(down.i1) * mask_w;
        uint8_t* out = shown + size_t(r) * plan.shown.width * 3;
        for (int c = 0; c < plan.shown.width; ++c, out += 3) {
            const LinearTap& t = plan.mask_columns[c];
            const int sum = across(row0, t) * down.w0 + across(row1, t) * down.w1;
            const int value = std::min((sum + (1 << 21)) >> 22, 255);
            if (value == 0)
                continue;
            out[0] = uint8_t(std::min(out[0] + value, 255));
            out[1] = uint8_t(std::min(out[1] + value, 255));
            out[2] = uint8_t(std::min(out[2] + value, 255));
        }
    }
}
