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

// Scene content, per 1024 lines (a frame), on top of the options' counts.
constexpr double leaf_share = 0.25;              // of the good objects: lamina, not stem
constexpr double dust_per_frame = 400;           // specks of 1.5 to 4 pixels
constexpr double small_piece_share = 0.3;        // foreign objects of 6 to 20 pixels
constexpr double touching_share = 0.5;           // foreign objects with a stem against or under them
constexpr double thin_string_width_min = 2.5, thin_string_width_max = 4.0;   // pixels, within 0.25 rad of the belt's run
constexpr double hard_foreign_share = 0.4;       // tobacco paper or dark plastic

// The lamp's share of its light at a belt position (RGB line).
double lamp_factor(long long line);

}  // namespace belt::realism
