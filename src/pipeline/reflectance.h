#pragma once
// Reflectance of a spectral line against the black and white references:
// (line - black) / ((white - black) + epsilon), element by element, in single
// precision and unclamped. The denominator only changes with the references,
// so it is formed once by make_denominator and reused for every line; the
// results are bit-identical to evaluating the whole expression per line.

#include <cstddef>
#include <cstdint>

// Samples of one band row of a spectral line.
constexpr int spectral_samples = 1024;

// denom[i] = (white[i] - black[i]) + epsilon[i]
void make_denominator(const float* white, const float* black, const float* epsilon, size_t n,
                      float* denom);

// out[i] = (raw[i] - black[i]) / denom[i]
void correct_line(const uint16_t* raw, const float* black, const float* denom, size_t n,
                  float* out);

// Corrects only the bands listed in valid: band valid[j] of the line (height
// rows of spectral_samples) goes to row j of out. An entry outside
// 0..height-1 gives a row of zeros. out is one line of the selected-band frame.
void correct_selected_bands(const uint16_t* raw_line, int height, const int* valid, int count,
                            const float* black, const float* denom, float* out);
