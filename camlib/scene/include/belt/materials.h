#pragma once
// Materials of the belt scene: reflectance spectra over the spectral sensor
// rows and RGB colours, plus the sensor's dark and white levels.

#include <array>
#include <cstdint>

#include "belt/geometry.h"

namespace belt {

enum class Material : uint8_t {
    Belt,
    Stem,
    PlasticFilm,
    Paper,
    String,
    Feather,
    Foam,
    WhiteTile,   // reference tile, reflectance 1
    Covered,     // lens covered or shutter closed: no light at all
};
constexpr int material_count = 9;
constexpr std::array<Material, 5> foreign_materials = {
    Material::PlasticFilm, Material::Paper, Material::String, Material::Feather, Material::Foam};

struct Rgb {
    uint8_t r, g, b;
};

const char* material_name(Material m);
bool is_foreign(Material m);
Rgb material_colour(Material m);

// Wavelength seen by a sensor row, 900 nm at row 0 to 1700 nm at row 1080.
double wavelength_nm(int sensor_row);
// Reflectance 0..1 of a material at a sensor row (rows outside 0..1080 are clamped).
double reflectance(Material m, int sensor_row);

// Mean raw 12-bit counts of the spectral sensor at a row: dark with no light,
// white on the reference tile. Counts of a surface are
// dark + (white - dark) * reflectance, plus a fixed column pattern and noise.
double dark_level(int sensor_row);
double white_level(int sensor_row);

// The scene material nearest to a colour, or to corrected reflectances taken
// at the given sensor rows; what a classifier simulator needs. Only belt,
// stem and foreign materials are candidates.
Material nearest_colour(Rgb c);
Material nearest_spectrum(const float* reflectances, const int* sensor_rows, int count);

}  // namespace belt
