/*
 * Turns a belt position into synthetic data for the spectral and the RGB camera. For each line the
 * scene cursor supplies material spans, which are painted in order with precomputed levels or
 * textures; the dark and white views use one material across the whole width. Noise is picked by
 * hashing the position, so the same scene, view and position give identical output on every call.
 * The noise tables are shared and read-only once built, while the cursor and working buffers
 * belong to one renderer and change as it renders.
 */
#include "belt/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "random.h"

namespace belt {
namespace {

constexpr int noise_rows = 64;
// The offset is at most 4095 and a window is 4096 pixels wide, so the last pixel read is 8190.
constexpr int texture_pixels = 2 * rgb_pixels;   // any 4096-pixel window fits

// Fixed column pattern (about +-15 counts) plus temporal noise (about +-9,
// sigma 3.5) in each of 64 rows; the pattern is the same in every row, so
// it cancels in the black and white correction as on the real sensor.
struct SpectralNoise {
    std::vector<int16_t> values = std::vector<int16_t>(std::size_t(noise_rows) * spectral_columns);
    SpectralNoise()
    {
        Random rng(0x5eed5eedull);
        std::array<int, spectral_columns> pattern;
        for (int& p : pattern)
            p = rng.below(31) - 15;
        for (int k = 0; k < noise_rows; ++k)
            for (int x = 0; x < spectral_columns; ++x)
                values[std::size_t(k) * spectral_columns + x] =
                    int16_t(pattern[x] + rng.below(7) + rng.below(7) + rng.below(7) - 9);
    }
    const int16_t* row(int k) const { return &values[std::size_t(k) * spectral_columns]; }
};

struct RgbTextures {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(std::size_t(material_count) * texture_pixels * 3);
    RgbTextures()
    {
        Random rng(0xc0105eedull);
        for (int m = 0; m < material_count; ++m) {
            const Rgb c = material_colour(Material(m));
            const int base[3] = {c.r, c.g, c.b};
            uint8_t* t = texture(Material(m));
            for (int i = 0; i < texture_pixels * 3; ++i) {
                // The noise runs from -6 to 6. Without the clamp a covered channel of 1 could
                // reach -5 and wrap to 251.
                const int v = base[i % 3] + rng.below(7) + rng.below(7) - 6;
                t[i] = uint8_t(std::clamp(v, 0, 255));
            }
        }
    }
    uint8_t* texture(Material m) { return &bytes[std::size_t(m) * texture_pixels * 3]; }
    const uint8_t* texture(Material m) const { return &bytes[std::size_t(m) * texture_pixels * 3]; }
};

const SpectralNoise& spectral_noise()
{
    // Built once on first use; C++ makes this initialisation thread-safe, so renderers on several
    // threads can share the table.
    static const SpectralNoise noise;
    return noise;
}

const RgbTextures& rgb_textures()
{
    static const RgbTextures textures;
    return textures;
}

Material whole_view_material(View view)
{
    return view == View::Dark ? Material::Covered : Material::WhiteTile;
}

}  // namespace

SpectralRenderer::SpectralRenderer(std::shared_ptr<const Scene> scene, std::vector<int> sensor_rows)
    : cursor_(std::move(scene)), rows_(std::move(sensor_rows)), column_material_(spectral_columns)
{
    const int h = height();
    levels_.resize(std::size_t(material_count) * h);
    for (int m = 0; m < material_count; ++m) {
        for (int b = 0; b < h; ++b) {
            const int row = rows_[b];
            const double dark = dark_level(row), white = white_level(row);
            // Belt at row 540: dark 130, white 3850 and reflectance 0.058 give 345.76, stored as
            // 346.
            levels_[std::size_t(m) * h + b] =
                uint16_t(std::lround(dark + (white - dark) * reflectance(Material(m), row)));
        }
    }
    // Builds the shared table now, so that the first render does not pay for it.
    spectral_noise();
}

uint16_t SpectralRenderer::level(Material m, int row_index) const
{
    return levels_[std::size_t(m) * height() + row_index];
}

void SpectralRenderer::render(int64_t position, View view, uint16_t* out)
{
    runs_.clear();
    if (view == View::Belt) {
        // column_material_ still holds the previous line, so the belt span that comes first has to
        // cover the full width; stems and then foreign objects overwrite it.
        for (const Span& s : cursor_.spans(spectral_belt_line(position))) {
            // column j is seen at pixel 4j + 2
            const int jb = (s.x_begin + 1) / pixels_per_column;
            // Adding 1 before dividing rounds both ends to the first column whose sample pixel is
            // at or past them. Span [7, 11) gives 2 and 3, thus column 2 at pixel 10; span [7, 10)
            // gives 2 and 2 and leaves no column.
            const int je = std::min(spectral_columns, (s.x_end + 1) / pixels_per_column);
            if (je > jb)
                std::memset(&column_material_[jb], int(s.material), std::size_t(je - jb));
        }
        int begin = 0;
        for (int j = 1; j <= spectral_columns; ++j) {
            // Testing for the end first closes the last run without reading past the array.
            if (j == spectral_columns || column_material_[j] != column_material_[begin]) {
                runs_.push_back({begin, j, Material(column_material_[begin])});
                begin = j;
            }
        }
    } else {
        runs_.push_back({0, spectral_columns, whole_view_material(view)});
    }

    // Most of the belt is bare: fill every row with the first run's
    // material in one vector pass, then only the other runs.
    const SpectralNoise& noise = spectral_noise();
    const uint64_t line_hash = mix64(uint64_t(position));
    const int h = height();
    const Material ground = runs_.front().material;
    for (int b = 0; b < h; ++b) {
        const int16_t* __restrict nz = noise.row(int(mix64(line_hash + uint64_t(b)) % noise_rows));
        uint16_t* __restrict dst = out + std::size_t(b) * spectral_columns;
        const uint16_t base = levels_[std::size_t(ground) * h + b];
        // Noise lies within -24 to 24 and levels within 130 to 3850, so the sum neither wraps
        // below zero nor passes the 12-bit limit of 4095.
        for (int x = 0; x < spectral_columns; ++x)
            dst[x] = uint16_t(base + nz[x]);
        for (const Run& r : runs_) {
            if (r.material == ground)
                continue;
            const uint16_t level = levels_[std::size_t(r.material) * h + b];
            for (int x = r.begin; x < r.end; ++x)
                dst[x] = uint16_t(level + nz[x]);
        }
    }
}

RgbRenderer::RgbRenderer(std::shared_ptr<const Scene> scene) : cursor_(std::move(scene))
{
    rgb_textures();
}

void RgbRenderer::render_line(int64_t line, View view, uint8_t* out)
{
    const RgbTextures& tex = rgb_textures();
    const uint64_t line_hash = mix64(uint64_t(line));
    auto fill = [&](int xb, int xe, Material m) {
        // One offset per line and material: separate runs of a material on one line are cut from
        // the same continuous strip, and the strip shifts from line to line.
        const int offset = int(mix64(line_hash + uint64_t(m)) % rgb_pixels);
        std::memcpy(out + std::size_t(xb) * 3, tex.texture(m) + std::size_t(offset + xb) * 3,
                    std::size_t(xe - xb) * 3);
    };
    if (view != View::Belt) {
        fill(0, rgb_pixels, whole_view_material(view));
        return;
    }
    for (const Span& s : cursor_.spans(line))
        fill(s.x_begin, s.x_end, s.material);
}

void RgbRenderer::render_lines(const int64_t* lines, int count, View view, uint8_t* out)
{
    // Line numbers need not be consecutive, since each line is rendered independently.
    for (int i = 0; i < count; ++i)
        render_line(lines[i], view, out + std::size_t(i) * rgb_line_bytes);
}

}  // namespace belt
