/*
 * Computes reflectance in two stages, a denominator per set of references and then a division per
 * line. Both loops run in blocks of 16 with a plain loop for the rest: 1024 samples make 64 blocks
 * and no rest, 1000 make 62 blocks and 8 single steps. The __restrict arrays must not overlap the
 * output.
 */
#include "pipeline/reflectance.h"

#include <cstring>

// A fixed inner trip count lets GCC vectorise at -O2 (its cheap cost model
// refuses loops that would need a scalar epilogue).
static constexpr size_t block = 16;

void make_denominator(const float* __restrict white, const float* __restrict black,
                      const float* __restrict epsilon, size_t n, float* __restrict denom)
{
    size_t i = 0;
    for (; i + block <= n; i += block)
        for (size_t k = 0; k < block; ++k)
            denom[i + k] = (white[i + k] - black[i + k]) + epsilon[i + k];
    for (; i < n; ++i)
        denom[i] = (white[i] - black[i]) + epsilon[i];
}

void correct_line(const uint16_t* __restrict raw, const float* __restrict black,
                  const float* __restrict denom, size_t n, float* __restrict out)
{
    // A true division: a reciprocal multiply would round differently.
    size_t i = 0;
    for (; i + block <= n; i += block)
        for (size_t k = 0; k < block; ++k)
            out[i + k] = (static_cast<float>(raw[i + k]) - black[i + k]) / denom[i + k];
    for (; i < n; ++i)
        out[i] = (static_cast<float>(raw[i]) - black[i]) / denom[i];
}

// black and denom are laid out like the full line, one row per band, while out is packed by
// position in valid: with valid = {5, 2}, row 1 of out is read from offset 2048.
void correct_selected_bands(const uint16_t* raw_line, int height, const int* valid, int count,
                            const float* black, const float* denom, float* out)
{
    for (int j = 0; j < count; ++j) {
        float* row = out + static_cast<size_t>(j) * spectral_samples;
        const int band = valid[j];
        if (band < 0 || band >= height) {
            std::memset(row, 0, spectral_samples * sizeof(float));
            continue;
        }
        const size_t offset = static_cast<size_t>(band) * spectral_samples;
        correct_line(raw_line + offset, black + offset, denom + offset, spectral_samples, row);
    }
}
