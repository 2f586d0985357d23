#pragma once
// How the simulated classifier marks foreign matter. The masks are laid out
// as the system expects them: 1024 rows of 1024 bytes; the spectral mask is
// stretched from 256 lines to 1024 rows, the RGB mask reduced from 4096 to
// 1024 columns.

#include <cstdint>

constexpr int frame_lines_in = 256;
constexpr int samples = 1024;
constexpr int rgb_rows = 1024;
constexpr int rgb_columns = 4096;
constexpr int mask_side = 1024;

// A spectral pixel is marked when the first selected band's reflectance is
// above threshold / 16; an RGB pixel when its red byte is at least
// 16 x threshold. Simple enough for tests to predict the masks exactly.
void bright_spectral_mask(const float* frame, int bands, int threshold, uint8_t* mask);
void bright_rgb_mask(const uint8_t* frame, int threshold, uint8_t* mask);
