#include "belt/materials.h"

#include "belt/realism.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace belt {
namespace {

struct Absorption {
    double centre_nm, width_nm, depth;
};

struct MaterialDef {
    const char* name;
    bool foreign;
    Rgb colour;
    double base;            // reflectance at 900 nm
    double slope;           // change per 100 nm
    std::array<Absorption, 4> bands;
};

// Absorption bands after the usual NIR features: water and cellulose for the
// plant material and paper, C-H overtones for the plastics, N-H for keratin.
const MaterialDef defs[material_count] = {
    {"belt", false, {24, 26, 30}, 0.05, 0.002, {}},
    {"stem", false, {156, 112, 62}, 0.40, 0.012,
     {{{1200, 40, 0.08}, {1450, 70, 0.22}, {1660, 60, 0.04}, {}}}},
    {"plastic film", true, {176, 190, 204}, 0.62, 0.0,
     {{{1210, 15, 0.18}, {1395, 20, 0.15}, {1425, 15, 0.10}, {1540, 25, 0.06}}}},
    {"paper", true, {226, 220, 202}, 0.78, 0.004,
     {{{1200, 30, 0.05}, {1490, 60, 0.15}, {}, {}}}},
    {"string", true, {204, 68, 44}, 0.55, 0.0,
     {{{1195, 15, 0.15}, {1395, 15, 0.14}, {1540, 30, 0.05}, {}}}},
    {"feather", true, {190, 186, 178}, 0.50, -0.010,
     {{{1180, 30, 0.08}, {1500, 40, 0.18}, {1690, 25, 0.06}, {}}}},
    {"foam", true, {244, 244, 238}, 0.85, 0.0,
     {{{1145, 15, 0.20}, {1420, 20, 0.08}, {1680, 20, 0.25}, {}}}},
    {"white tile", false, {240, 240, 240}, 1.0, 0.0, {}},
    {"covered", false, {1, 1, 1}, 0.0, 0.0, {}},
    {"leaf", false, {128, 112, 52}, 0.45, 0.020, {{{1450, 70, 0.26}, {}, {}, {}}}},
    {"dust", false, {92, 86, 78}, 0.12, 0.0, {}},
    {"tobacco paper", true, {150, 106, 60}, 0.40, 0.008, {{{1490, 60, 0.15}, {}, {}, {}}}},
    {"dark plastic", true, {30, 30, 34}, 0.10, -0.020, {{{1210, 15, 0.03}, {1020, 25, 0.015}, {}, {}}}},
};

// Indexes by enumerator value, so the rows of defs must stay in the order of Material: Covered,
// value 8, reads the last row.
const MaterialDef& def(Material m) { return defs[static_cast<int>(m)]; }

constexpr Material scene_materials[] = {Material::Belt,  Material::Stem,   Material::PlasticFilm,
                                        Material::Paper, Material::String, Material::Feather,
                                        Material::Foam};

}  // namespace

const char* material_name(Material m) { return def(m).name; }
bool is_foreign(Material m) { return def(m).foreign; }
Rgb material_colour(Material m) { return def(m).colour; }

double wavelength_nm(int sensor_row)
{
    return 900.0 + 800.0 * std::clamp(sensor_row, 0, sensor_rows - 1) / (sensor_rows - 1);
}

double reflectance(Material m, int sensor_row)
{
    const MaterialDef& d = def(m);
    // Both skip the clamp below, which would turn the tile's 1.0 into 0.98 and the covered lens's
    // 0.0 into 0.01.
    if (m == Material::WhiteTile || m == Material::Covered)
        return d.base;
    const double nm = wavelength_nm(sensor_row);
    // Stem at row 540, 1300 nm: 0.40 + 0.012 * 4 = 0.448, and the tails of its bands lower this to
    // about 0.446.
    double r = d.base + d.slope * (nm - 900.0) / 100.0;
    for (const Absorption& a : d.bands) {
        // Unused band slots are zero-filled, and a width of 0 would divide by zero.
        if (a.width_nm > 0) {
            const double t = (nm - a.centre_nm) / a.width_nm;
            r -= a.depth * std::exp(-t * t);
        }
    }
    return std::clamp(r, 0.01, 0.98);
}

double realistic_reflectance(Material m, int variant, int sensor_row)
{
    const double r = reflectance(m, sensor_row);
    if (m == Material::WhiteTile || m == Material::Covered)
        return r;
    variant &= material_variants - 1;
    if (m == Material::Stem || m == Material::Leaf) {
        const double t = (wavelength_nm(sensor_row) - 975.0) / 40.0;
        const double water = 0.015 * (1 + (variant & 3)) * std::exp(-t * t);
        return std::clamp(r * ((variant & 4) ? 1.1 : 0.9) - water, 0.01, 0.98);
    }
    double tilt = 1.0;
    if (is_textured(m)) {
        // Variants 0..7 tilt from -1 to +1 of realism::spectral_tilt, the
        // middle of the range (1300 nm) unchanged.
        const double across = (wavelength_nm(sensor_row) - 1300.0) / 400.0;
        tilt = 1.0 + realism::spectral_tilt * (variant - 3.5) / 3.5 * across;
    }
    return std::clamp(r * (0.94 + 0.02 * variant) * tilt, 0.01, 0.98);
}

bool is_textured(Material m)
{
    return m == Material::PlasticFilm || m == Material::Paper || m == Material::TobaccoPaper ||
           m == Material::DarkPlastic;
}

Rgb realistic_colour(Material m, int variant)
{
    const Rgb c = material_colour(m);
    variant &= material_variants - 1;
    double f = 0.94 + 0.02 * variant;
    if (m == Material::Stem || m == Material::Leaf)
        f = ((variant & 4) ? 1.08 : 0.94) - 0.04 * (variant & 3);
    auto scale = [f](uint8_t v) { return uint8_t(std::clamp(std::lround(v * f), 0L, 255L)); };
    return {scale(c.r), scale(c.g), scale(c.b)};
}

double dark_level(int sensor_row)
{
    const double x = std::clamp(sensor_row, 0, sensor_rows - 1) / double(sensor_rows - 1);
    // One and a half sine periods: 170 at both ends, 210 at row 180, 130 at row 540.
    return 170.0 + 40.0 * std::sin(3.0 * M_PI * x);
}

double white_level(int sensor_row)
{
    // Lamp and sensor response peak in the middle of the range.
    const double t = (std::clamp(sensor_row, 0, sensor_rows - 1) - 540.0) / 400.0;
    return 3550.0 + 300.0 * std::exp(-t * t);
}

Material nearest_colour(Rgb c)
{
    Material best = Material::Belt;
    int best_d = std::numeric_limits<int>::max();
    for (Material m : scene_materials) {
        const Rgb k = def(m).colour;
        const int dr = c.r - k.r, dg = c.g - k.g, db = c.b - k.b;
        const int d = dr * dr + dg * dg + db * db;
        // Strictly less, so a tie keeps the earlier entry of scene_materials.
        if (d < best_d) {
            best_d = d;
            best = m;
        }
    }
    return best;
}

Material nearest_spectrum(const float* reflectances, const int* rows, int count)
{
    Material best = Material::Belt;
    // With count 0 each sum is 0 and Belt, the first candidate, wins; a NaN input fails every
    // comparison and also gives Belt.
    double best_d = std::numeric_limits<double>::max();
    for (Material m : scene_materials) {
        double d = 0;
        for (int i = 0; i < count; ++i) {
            const double e = reflectances[i] - reflectance(m, rows[i]);
            d += e * e;
        }
        if (d < best_d) {
            best_d = d;
            best = m;
        }
    }
    return best;
}

}  // namespace belt
