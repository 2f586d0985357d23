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
    // Only on the realistic belt:
    Leaf,          // good: lamina, greener and wetter than stem
    Dust,          // good: fine specks on the belt
    TobaccoPaper,  // foreign: paper dyed like tobacco, dry
    DarkPlastic,   // foreign: black plastic, little above the belt
};
constexpr int material_count = 13;
// The clean belt's foreign matter.
constexpr std::array<Material, 5> foreign_materials = {
    Material::PlasticFilm, Material::Paper, Material::String, Material::Feather, Material::Foam};
// Every foreign material of either belt, in the order the report lists them.
constexpr std::array<Material, 7> all_foreign_materials = {
    Material::PlasticFilm, Material::Paper,        Material::String,     Material::Feather,
    Material::Foam,        Material::TobaccoPaper, Material::DarkPlastic};
// Variants of a material on the realistic belt (moisture, shade); the clean
// belt uses variant 0 only.
constexpr int material_variants = 8;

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
// The realistic belt's reflectance of a variant (0..7): good material by
// moisture (bits 0-1: the 975 nm water band 0.015 to 0.06 deep) and shade
// (bit 2: x0.9 or x1.1), every other material x0.94 to x1.08 by variant,
// plastics and papers also tilted across the range (realism::spectral_tilt).
double realistic_reflectance(Material m, int variant, int sensor_row);
// Plastics and papers: textured, their spectra tilted on the realistic belt.
bool is_textured(Material m);
// Its colour: good material darker when moist, every other one shaded alike.
Rgb realistic_colour(Material m, int variant);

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
