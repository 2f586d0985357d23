#pragma once
// What the realistic belt adds to the clean one, each in the scene's own
// units: counts are the spectral sensor's 12-bit raw counts, lines are RGB
// lines (encoder pulses), pixels are RGB pixels across the belt.

namespace belt::realism {

// Spectral sensor noise in counts: sigma = sqrt(read^2 + counts_per_electron
// * signal), signal the counts above the dark level (about 3400 on the white
// tile): a signal of S counts is S / counts_per_electron electrons, whose
// shot noise sqrt(S / counts_per_electron) electrons is
// sqrt(counts_per_electron * S) counts.
constexpr double read_noise_counts = 6.0;
constexpr double counts_per_electron = 0.25;   // shot noise 29 counts at 3400, sigma 30
// Pixel response: each sensor pixel's gain above dark, 1 +- this (sigma).
constexpr double pixel_gain_sigma = 0.02;
// Pixel faults, one in this many sensor pixels each: dead (no response,
// dark level only) and hot (this many counts above dark, in light or not).
constexpr int dead_pixel_one_in = 5000;
constexpr int hot_pixel_one_in = 5000;
constexpr double hot_pixel_counts = 200;
// Lamp: the light falls linearly by this share per 144000 lines (30 s at
// the nominal rate) from the encoder's start, with a ripple on top.
constexpr double lamp_drift_per_144000_lines = 0.03;
constexpr double lamp_floor = 0.85;
constexpr double lamp_ripple = 0.004;            // +- share
constexpr double lamp_ripple_period_lines = 9600;
// RGB camera: the colour texture's spread (+- levels), and stuck pixels
// across the line (one in this many is 0, one in this many is 255).
constexpr int rgb_texture_spread = 12;
constexpr int rgb_stuck_pixel_one_in = 2000;
// Belt speed: the encoder's pulse rate varies by this share (peak) around
// the set rate, with this period.
constexpr double speed_jitter = 0.03;
constexpr double speed_jitter_period_s = 1.3;

// Stems and leaf in a continuous range of moisture: each object's water
// band (at 975 nm, this deep per moisture level, 4 levels by variant) lies
// anywhere within half a level of its variant's, on the spectral camera.
constexpr double water_band_per_level = 0.015;

// Scene content, per 1024 lines (a frame), on top of the options' counts.
constexpr double leaf_share = 0.25;              // of the good objects: lamina, not stem
constexpr double dust_per_frame = 400;           // specks of 1.5 to 4 pixels
constexpr double small_piece_share = 0.3;        // foreign objects of 6 to 20 pixels
constexpr double touching_share = 0.5;           // foreign objects with a stem against or under them
constexpr double thin_string_width_min = 2.5, thin_string_width_max = 4.0;   // pixels, within 0.25 rad of the belt's run
constexpr double hard_foreign_share = 0.4;       // tobacco paper or dark plastic

// Lamp ageing over hours, beyond the fall to lamp_floor: a share of the
// light per hour of belt at the nominal rate (17,280,000 lines).
constexpr double lamp_ageing_per_hour = 0.02;
constexpr double lines_per_hour = 17280000;

// Edge shadows: the lamps light the belt at a slant across it, so the belt
// just beyond an object's edge on the higher-pixel side lies in its shadow,
// darkest at the edge and fading out over this many pixels.
constexpr int edge_shadow_pixels = 12;
constexpr double edge_shadow_depth = 0.35;        // share of the light taken at the edge

// Glare: specular spots on plastics (film and dark plastic), in cells of
// glare_cell_pixels x glare_cell_lines, one cell in glare_one_in lit; a spot
// adds this much flat (white) reflectance on top of the plastic's own.
constexpr int glare_cell_pixels = 16;
constexpr int glare_cell_lines = 16;
constexpr int glare_one_in = 6;
constexpr double glare_reflectance = 0.45;

// Belt dirt: patches of tobacco dust worn into the belt, in cells of
// dirt_cell_pixels x dirt_cell_lines, one cell in dirt_one_in dirty; there
// the belt is this share dust (still belt to the truth: nothing to remove).
constexpr int dirt_cell_pixels = 64;
constexpr int dirt_cell_lines = 64;
constexpr int dirt_one_in = 12;
constexpr double dirt_mix = 0.35;

// Textured plastics and papers (film, paper, tobacco paper, dark plastic):
// the spectral camera sees each pixel's reflectance x (1 + this x a unit
// normal deviate), and each variant's spectrum tilted by up to +- this
// share between 900 and 1700 nm, no longer flat.
constexpr double spectral_texture_sigma = 0.04;
constexpr double spectral_tilt = 0.08;

// The lamp's share of its light at a belt position (RGB line).
double lamp_factor(long long line);
// Is a belt pixel dirty, a plastic's pixel in glare? Fixed to the belt, by seed.
bool dirty_at(unsigned long long seed, long long line, int pixel);
bool glare_at(unsigned long long seed, long long line, int pixel);
// The light left on the belt `beyond` pixels past an object's edge (0: the
// first belt pixel).
double edge_shadow_light(int beyond);

}  // namespace belt::realism
