/*
 * Composes the label's pixels in two stages. make_display_plan turns the sizes alone into source
 * indexes and mask taps; then sample_picture or fill_empty lays down the base and overlay_mask
 * adds to it in place, so the overlay comes last. These share the plan and one packed three-byte
 * buffer, and the picture and mask must have the sizes the plan was made for. counts_to_8bit
 * stands apart and only converts raw counts.
 */
#include "display_compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Qt's raster engine samples in 16.16 fixed point at pixel centres, with the
// inverse matrix nudged by 1/65536 so exact centres round down.
struct FixedStep {
    double inverse;
    double offset;
};

// Halving 4 pixels to 2 gives inverse 2 and an offset of -1/65536. Position 0 is then 65535, which
// picks source pixel 0; without the nudge it would be 65536 and pick pixel 1.
FixedStep fixed_step(int source, int shown)
{
    const double scale = double(shown) / source;
    const double inverse = 1.0 / scale;
    return {inverse, -((1.0 / 65536) * scale) * inverse};
}

// The result must fit an int, so source sizes have to stay below 32768.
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
    // The width that full box height would need; if too wide, the box width decides instead. A
    // 1000 x 500 source in a 300 x 300 box needs 600, so it becomes 300 x 150.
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
    // The step loses its fraction and the loss adds up along the row: 1000 pixels shown as 300
    // step by 218453 instead of 218453.33. Rows are computed afresh one by one, so the two
    // functions can differ for equal sizes and must not be merged.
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
    // A fraction of 0.25 gives weights 1536 and 512.
    return {i0, i1, int(std::lrint((1.f - f) * 2048)), int(std::lrint(f * 2048))};
}

}  // namespace

std::vector<LinearTap> linear_taps_across(int source, int target)
{
    std::vector<LinearTap> taps(std::max(target, 0));
    if (source <= 0)
        return taps;
    // Divided in two steps as OpenCV does; source / target could differ in the last bit.
    const double scale = 1.0 / (double(target) / source);
    for (int d = 0; d < target; ++d) {
        int s;
        float f;
        linear_position(scale, d, s, f);
        // Stretching 2 samples to 4 puts the first at -0.25, that is s = -1 and f = 0.75; it
        // becomes sample 0 with weights 2048 and 0.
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
        // Here only the indexes are clamped and the fraction stays: the same first sample takes
        // row 0 twice, with weights 512 and 1536.
        taps[d] = weighted(std::clamp(s, 0, source - 1), std::clamp(s + 1, 0, source - 1), f);
    }
    return taps;
}

namespace {

// round(v * 255 / 4095) = floor((v * 255 + 2047) / 4095), as v * 255 / 4095
// never falls on a half; below 256 x 4095 that division is exactly
// (x + 1) * 4097 >> 24.
inline uint8_t count_to_8bit(uint16_t count)
{
    // The clamp also keeps the product within 32 bits: 4095 gives 4286580481, just under 2^32, and
    // the shift makes it 255.
    const uint32_t v = count < 4095 ? count : 4095;
    return uint8_t(((v * 255 + 2048) * 4097) >> 24);
}

#if defined(__SSE2__)
// Eight counts in 16-bit lanes to eight results in 16-bit lanes.
inline __m128i counts_to_8bit_x8(__m128i v)
{
    const __m128i full = _mm_set1_epi16(4095);
    // SSE2 has no unsigned 16-bit minimum, so the excess over 4095 is subtracted: 5000 loses 905,
    // while 100 loses 0.
    v = _mm_sub_epi16(v, _mm_subs_epu16(v, full));  // unsigned min
    const __m128i m = _mm_set1_epi16(255);
    // The products need more than 16 bits; interleaving their low and high halves below restores
    // them as 32-bit values.
    const __m128i lo = _mm_mullo_epi16(v, m), hi = _mm_mulhi_epu16(v, m);
    __m128i x0 = _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), _mm_set1_epi32(2048));
    __m128i x1 = _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), _mm_set1_epi32(2048));
    x0 = _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(x0, 12), x0), 24);  // x * 4097 >> 24
    x1 = _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(x1, 12), x1), 24);
    return _mm_packs_epi32(x0, x1);
}
#endif

}  // namespace

void counts_to_8bit(const uint16_t* counts, size_t n, uint8_t* out)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packus_epi16(counts_to_8bit_x8(a), counts_to_8bit_x8(b)));
    }
#endif
    // Takes the last counts that do not fill a block of 16, or all of them without SSE2; both
    // paths give equal bytes.
    for (; i < n; ++i)
        out[i] = count_to_8bit(counts[i]);
}

DisplayPlan make_display_plan(int picture_w, int picture_h, int mask_w, int mask_h, int box_w, int box_h)
{
    DisplayPlan plan;
    plan.box_w = box_w;
    plan.box_h = box_h;
    plan.picture_w = picture_w;
    plan.shown = fit_keeping_aspect(picture_w, picture_h, box_w, box_h);
    // The index lists stay empty and the shown size is zero, so the drawing functions do nothing
    // with this plan.
    if (plan.shown.empty())
        return plan;
    plan.columns = fast_scale_columns(picture_w, plan.shown.width);
    plan.rows = fast_scale_rows(picture_h, plan.shown.height);
    // The taps are made for the full picture and then picked at the shown columns and rows.
    // Stretching the mask straight to the shown size would give other values.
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
    const int w = plan.shown.width;
    const int* columns = plan.columns.data();
    for (int r = 0; r < plan.shown.height; ++r) {
        const uint8_t* row = picture + size_t(plan.rows[r]) * stride;
        uint8_t* out = shown + size_t(r) * w * 3;
        // Whole 4-byte moves, the fourth byte overwritten by the next pixel;
        // the picture's last column and the row's last pixel go by 3 bytes.
        int c = 0;
        for (; c + 1 < w && columns[c] + 1 < plan.picture_w; ++c)
            std::memcpy(out + size_t(c) * 3, row + size_t(columns[c]) * 3, 4);
        // Column indexes never decrease, so once the picture's last column is reached the rest of
        // the row repeats it.
        for (; c < w; ++c)
            std::memcpy(out + size_t(c) * 3, row + size_t(columns[c]) * 3, 3);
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

void overlay_mask(const DisplayPlan& plan, const uint8_t* mask, int mask_w, uint8_t* shown)
{
    const int w = plan.shown.width;
    const LinearTap* across = plan.mask_columns.data();
    for (int r = 0; r < plan.shown.height; ++r) {
        const LinearTap down = plan.mask_rows[r];
        const uint8_t* row0 = mask + size_t(down.i0) * mask_w;
        const uint8_t* row1 = mask + size_t(down.i1) * mask_w;
        uint8_t* out = shown + size_t(r) * w * 3;
        for (int c = 0; c < w; ++c) {
            const LinearTap t = across[c];
            const uint8_t a = row0[t.i0], b = row0[t.i1], d = row1[t.i0], e = row1[t.i1];
            // Exact, not an approximation: four zeros would give (1 << 21) >> 22, which is 0.
            if ((a | b | d | e) == 0)
                continue;
            // Horizontal pass on the saturated mask, then vertical, rounded as
            // OpenCV's fixed point does.
            const int s0 = 255 * (t.w0 * (a != 0) + t.w1 * (b != 0));
            const int s1 = 255 * (t.w0 * (d != 0) + t.w1 * (e != 0));
            // Both weight pairs scale by 2048, together 2^22, and 1 << 21 rounds to nearest. One
            // set corner with all weights at 1024 gives 64, a quarter of 255. The largest sum
            // still fits an int.
            const int value = std::min((s0 * down.w0 + s1 * down.w1 + (1 << 21)) >> 22, 255);
            uint8_t* o = out + size_t(c) * 3;
            // Added in int and capped before narrowing, so 250 + 64 ends at 255 instead of
            // wrapping to 58.
            o[0] = uint8_t(std::min(o[0] + value, 255));
            o[1] = uint8_t(std::min(o[1] + value, 255));
            o[2] = uint8_t(std::min(o[2] + value, 255));
        }
    }
}
