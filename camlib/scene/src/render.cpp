#include "belt/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "belt/realism.h"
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

// Unit normal deviates (Box-Muller), 64 rows of 1024.
struct NormalTable {
    std::vector<float> values = std::vector<float>(std::size_t(noise_rows) * spectral_columns);
    NormalTable()
    {
        Random rng(0x6e6f726dull);
        for (std::size_t i = 0; i < values.size(); i += 2) {
            const double u = 1.0 - rng.uniform(), v = rng.uniform();
            const double r = std::sqrt(-2.0 * std::log(u));
            values[i] = float(r * std::cos(2 * M_PI * v));
            values[i + 1] = float(r * std::sin(2 * M_PI * v));
        }
    }
    const float* row(int k) const { return &values[std::size_t(k) * spectral_columns]; }
};

constexpr int key_count = material_count * material_variants;
constexpr uint8_t key_of(Material m, uint8_t variant)
{
    return uint8_t(int(m) * material_variants + (variant & (material_variants - 1)));
}
// The realistic belt's spectral keys go on past key_count: the same
// material, dirty (only the belt's are used).
constexpr uint8_t dirty_key(uint8_t key) { return uint8_t(key + key_count); }
constexpr Material material_of(uint8_t key) { return Material((key % key_count) / material_variants); }
constexpr bool is_belt_key(uint8_t key) { return material_of(key) == Material::Belt; }
constexpr bool is_glossy(Material m) { return m == Material::PlasticFilm || m == Material::DarkPlastic; }

struct RealisticTextures {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(std::size_t(key_count) * texture_pixels * 3);
    std::vector<std::pair<int, uint8_t>> stuck;   // pixel, value
    RealisticTextures()
    {
        Random rng(0x7265616cull);
        const int spread = realism::rgb_texture_spread;
        for (int k = 0; k < key_count; ++k) {
            const Rgb c = realistic_colour(Material(k / material_variants), k % material_variants);
            const int base[3] = {c.r, c.g, c.b};
            uint8_t* t = texture(uint8_t(k));
            for (int i = 0; i < texture_pixels; ++i) {
                const int shade = rng.below(spread + 1) - spread / 2;   // brightness, all three alike
                for (int ch = 0; ch < 3; ++ch) {
                    const int v = base[ch] + shade + rng.below(5) - 2;
                    t[i * 3 + ch] = uint8_t(std::clamp(v, 0, 255));
                }
            }
        }
        for (int x = 0; x < rgb_pixels; ++x)
            if (rng.below(realism::rgb_stuck_pixel_one_in) == 0)
                stuck.push_back({x, uint8_t(rng.below(2) ? 255 : 0)});
    }
    uint8_t* texture(uint8_t key) { return &bytes[std::size_t(key) * texture_pixels * 3]; }
    const uint8_t* texture(uint8_t key) const { return &bytes[std::size_t(key) * texture_pixels * 3]; }
};

const NormalTable& normal_table()
{
    static const NormalTable table;
    return table;
}

const RealisticTextures& realistic_textures()
{
    static const RealisticTextures textures;
    return textures;
}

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
    : cursor_(std::move(scene)), realistic_(cursor_.scene().options().realistic), rows_(std::move(sensor_rows)),
      column_material_(spectral_columns)
{
    const int h = height();
    levels_.resize(std::size_t(key_count) * h);
    for (int k = 0; k < key_count; ++k) {
        const Material m = Material(k / material_variants);
        for (int b = 0; b < h; ++b) {
            const int row = rows_[b];
            const double dark = dark_level(row), white = white_level(row);
            levels_[std::size_t(k) * h + b] = uint16_t(std::lround(dark + (white - dark) * reflectance(m, row)));
        }
    }
    spectral_noise();
    if (!realistic_)
        return;
    signal_.resize(std::size_t(2 * key_count) * h);
    white_signal_.resize(std::size_t(h));
    for (int b = 0; b < h; ++b)
        white_signal_[std::size_t(b)] = float(white_level(rows_[b]) - dark_level(rows_[b]));
    for (int k = 0; k < key_count; ++k) {
        for (int b = 0; b < h; ++b) {
            const int row = rows_[b];
            signal_[std::size_t(k) * h + b] =
                white_signal_[std::size_t(b)] *
                float(realistic_reflectance(Material(k / material_variants), k % material_variants, row));
        }
    }
    for (int k = 0; k < key_count; ++k) {
        for (int b = 0; b < h; ++b) {
            const float dust = signal_[std::size_t(key_of(Material::Dust, 0)) * h + b];
            const float own = signal_[std::size_t(k) * h + b];
            signal_[std::size_t(dirty_key(uint8_t(k))) * h + b] = own + float(realism::dirt_mix) * (dust - own);
        }
    }
    water_.resize(std::size_t(h));
    for (int b = 0; b < h; ++b) {
        const double t = (wavelength_nm(rows_[b]) - 975.0) / 40.0;
        water_[std::size_t(b)] = white_signal_[std::size_t(b)] * float(realism::water_band_per_level * std::exp(-t * t));
    }
    column_wetness_.assign(spectral_columns, 128);
    light_.assign(spectral_columns, 1.0f);
    glare_.assign(spectral_columns, 0.0f);
    // Each sensor pixel's own gain and faults, the same whatever the selection.
    pixel_dark_.resize(std::size_t(h) * spectral_columns);
    pixel_gain_.resize(std::size_t(h) * spectral_columns);
    for (int b = 0; b < h; ++b) {
        for (int x = 0; x < spectral_columns; ++x) {
            Random rng(mix64(0x7069786cull ^ (uint64_t(rows_[b]) * spectral_columns + uint64_t(x))));
            const std::size_t i = std::size_t(b) * spectral_columns + x;
            const double g = rng.uniform() + rng.uniform() + rng.uniform() + rng.uniform() - 2.0;   // sigma 0.577
            pixel_gain_[i] = float(1.0 + realism::pixel_gain_sigma * g / 0.577);
            pixel_dark_[i] = float(dark_level(rows_[b]));
            if (rng.below(realism::dead_pixel_one_in) == 0)
                pixel_gain_[i] = 0;
            if (rng.below(realism::hot_pixel_one_in) == 0)
                pixel_dark_[i] += float(realism::hot_pixel_counts);
        }
    }
    normal_table();
}

uint16_t SpectralRenderer::level(Material m, int row_index) const
{
    return levels_[std::size_t(key_of(m, 0)) * height() + row_index];
}

void SpectralRenderer::render(int64_t position, View view, uint16_t* out)
{
    runs_.clear();
    if (view == View::Belt) {
        for (const Span& s : cursor_.spans(spectral_belt_line(position))) {
            // column j is seen at pixel 4j + 2
            const int jb = (s.x_begin + 1) / pixels_per_column;
            const int je = std::min(spectral_columns, (s.x_end + 1) / pixels_per_column);
            if (je > jb) {
                std::memset(&column_material_[jb], key_of(s.material, s.variant), std::size_t(je - jb));
                if (realistic_)
                    std::memset(&column_wetness_[jb], s.wetness, std::size_t(je - jb));
            }
        }
        if (realistic_) {
            const uint64_t seed = cursor_.scene().seed();
            const int64_t line = spectral_belt_line(position);
            for (int j = 0; j < spectral_columns; ++j)
                if (is_belt_key(column_material_[j]) && realism::dirty_at(seed, line, spectral_column_pixel(j)))
                    column_material_[j] = dirty_key(column_material_[j]);
        }
        int begin = 0;
        if (!realistic_) {
            for (int j = 1; j <= spectral_columns; ++j) {
                if (j == spectral_columns || column_material_[j] != column_material_[begin]) {
                    runs_.push_back({begin, j, column_material_[begin]});
                    begin = j;
                }
            }
        } else {
            for (int j = 1; j <= spectral_columns; ++j) {
                if (j == spectral_columns || column_material_[j] != column_material_[begin] ||
                    column_wetness_[j] != column_wetness_[begin]) {
                    const uint8_t key = column_material_[begin];
                    const Material m = Material(key / material_variants);   // a dirty key is belt's
                    const bool moist = key < key_count && (m == Material::Stem || m == Material::Leaf);
                    runs_.push_back({begin, j, key, moist ? (column_wetness_[begin] - 127.5f) / 255.0f : 0.0f});
                    begin = j;
                }
            }
        }
    } else {
        runs_.push_back({0, spectral_columns, key_of(whole_view_material(view), 0)});
    }
    if (realistic_) {
        render_realistic(position, view, out);
        return;
    }

    // Most of the belt is bare: fill every row with the first run's
    // material in one vector pass, then only the other runs.
    const SpectralNoise& noise = spectral_noise();
    const uint64_t line_hash = mix64(uint64_t(position));
    const int h = height();
    const uint8_t ground = runs_.front().key;
    for (int b = 0; b < h; ++b) {
        const int16_t* __restrict nz = noise.row(int(mix64(line_hash + uint64_t(b)) % noise_rows));
        uint16_t* __restrict dst = out + std::size_t(b) * spectral_columns;
        const uint16_t base = levels_[std::size_t(ground) * h + b];
        for (int x = 0; x < spectral_columns; ++x)
            dst[x] = uint16_t(base + nz[x]);
        for (const Run& r : runs_) {
            if (r.key == ground)
                continue;
            const uint16_t level = levels_[std::size_t(r.key) * h + b];
            for (int x = r.begin; x < r.end; ++x)
                dst[x] = uint16_t(level + nz[x]);
        }
    }
}

void SpectralRenderer::render_realistic(int64_t position, View view, uint16_t* out)
{
    const NormalTable& normals = normal_table();
    const uint64_t line_hash = mix64(uint64_t(position) ^ 0x6c696e65ull);
    const float lamp = view == View::Dark ? 0.0f : float(realism::lamp_factor(spectral_belt_line(position)));
    const int h = height();
    const float read2 = float(realism::read_noise_counts * realism::read_noise_counts);
    const float per_count = float(realism::counts_per_electron);
    if (view == View::Belt) {
        // Shadows beyond each object's edge, texture and glare on plastics
        // and papers: one factor and one addition a column.
        const uint64_t seed = cursor_.scene().seed();
        const int64_t line = spectral_belt_line(position);
        const float* texture = normals.row(int(mix64(line_hash ^ 0x74657874ull) % noise_rows));
        int last_object = -1;
        for (int j = 0; j < spectral_columns; ++j) {
            const uint8_t key = column_material_[j];
            const Material m = material_of(key);
            float light = 1.0f, glare = 0.0f;
            if (is_belt_key(key)) {
                if (last_object >= 0)
                    light = float(realism::edge_shadow_light(pixels_per_column * (j - last_object) - 1));
            } else {
                last_object = j;
                if (is_textured(m))
                    light = 1.0f + float(realism::spectral_texture_sigma) * texture[j];
                if (is_glossy(m) && realism::glare_at(seed, line, spectral_column_pixel(j)))
                    glare = float(realism::glare_reflectance);
            }
            light_[std::size_t(j)] = light;
            glare_[std::size_t(j)] = glare;
        }
    } else {
        std::fill(light_.begin(), light_.end(), 1.0f);
        std::fill(glare_.begin(), glare_.end(), 0.0f);
    }
    const float* __restrict light = light_.data();
    const float* __restrict glare = glare_.data();
    for (int b = 0; b < h; ++b) {
        const float* __restrict nz = normals.row(int(mix64(line_hash + uint64_t(b)) % noise_rows));
        const float* __restrict dark = &pixel_dark_[std::size_t(b) * spectral_columns];
        const float* __restrict gain = &pixel_gain_[std::size_t(b) * spectral_columns];
        uint16_t* __restrict dst = out + std::size_t(b) * spectral_columns;
        const float white = white_signal_[std::size_t(b)] * lamp;
        for (const Run& r : runs_) {
            const float signal = (signal_[std::size_t(r.key) * h + b] - r.wetter * water_[std::size_t(b)]) * lamp;
            const float sigma = std::sqrt(read2 + std::max(signal, 0.0f) * per_count);
            for (int x = r.begin; x < r.end; ++x) {
                const float v = dark[x] + (signal * light[x] + white * glare[x]) * gain[x] + sigma * nz[x] + 0.5f;
                dst[x] = uint16_t(std::clamp(v, 0.0f, 4095.0f));
            }
        }
    }
}

RgbRenderer::RgbRenderer(std::shared_ptr<const Scene> scene)
    : cursor_(std::move(scene)), realistic_(cursor_.scene().options().realistic)
{
    rgb_textures();
    if (realistic_) {
        realistic_textures();
        top_.resize(rgb_pixels);
    }
}

void RgbRenderer::add_realistic_light(int64_t line, uint8_t* out)
{
    const uint64_t seed = cursor_.scene().seed();
    const Rgb dust = realistic_colour(Material::Dust, 0);
    const int dust_rgb[3] = {dust.r, dust.g, dust.b};
    const int mix = int(std::lround(256 * realism::dirt_mix));
    const int glare = int(std::lround(256 * realism::glare_reflectance));
    int shade[realism::edge_shadow_pixels];
    for (int d = 0; d < realism::edge_shadow_pixels; ++d)
        shade[d] = int(std::lround(256 * realism::edge_shadow_light(d)));
    int last_object = -1;
    for (int x0 = 0; x0 < rgb_pixels; x0 += realism::glare_cell_pixels) {
        // Cells of 16 pixels: dirt cells (64) hold whole glare cells.
        const bool dirty = realism::dirty_at(seed, line, x0);
        const bool lit = realism::glare_at(seed, line, x0);
        for (int x = x0; x < x0 + realism::glare_cell_pixels; ++x) {
            uint8_t* p = out + std::size_t(x) * 3;
            const uint8_t key = top_[std::size_t(x)];
            if (!is_belt_key(key)) {
                last_object = x;
                if (lit && is_glossy(material_of(key)))
                    for (int c = 0; c < 3; ++c)
                        p[c] = uint8_t(p[c] + (((255 - p[c]) * glare) >> 8));
                continue;
            }
            if (dirty)
                for (int c = 0; c < 3; ++c)
                    p[c] = uint8_t(p[c] + (((dust_rgb[c] - p[c]) * mix) / 256));
            const int beyond = x - last_object - 1;
            if (last_object >= 0 && beyond < realism::edge_shadow_pixels)
                for (int c = 0; c < 3; ++c)
                    p[c] = uint8_t((p[c] * shade[beyond] + 128) >> 8);
        }
    }
}

void RgbRenderer::render_line(int64_t line, View view, uint8_t* out)
{
    if (realistic_) {
        const RealisticTextures& tex = realistic_textures();
        const uint64_t line_hash = mix64(uint64_t(line) ^ 0x726762ull);
        auto fill = [&](int xb, int xe, uint8_t key) {
            const int offset = int(mix64(line_hash + key) % rgb_pixels);
            std::memcpy(out + std::size_t(xb) * 3, tex.texture(key) + std::size_t(offset + xb) * 3,
                        std::size_t(xe - xb) * 3);
        };
        if (view != View::Belt) {
            fill(0, rgb_pixels, key_of(whole_view_material(view), 0));
        } else {
            for (const Span& s : cursor_.spans(line)) {
                const uint8_t key = key_of(s.material, s.variant);
                fill(s.x_begin, s.x_end, key);
                std::memset(&top_[std::size_t(s.x_begin)], key, std::size_t(s.x_end - s.x_begin));
            }
            add_realistic_light(line, out);
        }
        if (view != View::Dark) {
            const int q = int(std::lround(256 * realism::lamp_factor(line)));
            for (std::size_t i = 0; i < rgb_line_bytes; ++i)
                out[i] = uint8_t(std::min(255, (out[i] * q) >> 8));
        }
        for (const auto& [x, v] : tex.stuck)
            std::memset(out + std::size_t(x) * 3, v, 3);
        return;
    }
    const RgbTextures& tex = rgb_textures();
    const uint64_t line_hash = mix64(uint64_t(line));
    auto fill = [&](int xb, int xe, Material m) {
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
