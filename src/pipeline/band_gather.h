#pragma once
// Selected-band frame from a corrected spectral frame: line l, position j of
// valid becomes row l * count + j, one band row of spectral_samples floats.

#include "pipeline/reflectance.h"

// Lines of one spectral frame.
constexpr int spectral_frame_lines = 256;

// frame: spectral_frame_lines lines of height band rows; out: lines of count
// rows. An entry of valid outside 0..height-1 gives a row of zeros.
void gather_bands(const float* frame, int height, const int* valid, int count, float* out);
