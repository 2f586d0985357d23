/*
 * Packs the chosen band rows of each line together in the order valid lists them; a band listed
 * twice is copied twice.
 */
#include "pipeline/band_gather.h"

#include <cstring>

void gather_bands(const float* frame, int height, const int* valid, int count, float* out)
{
    constexpr size_t row_bytes = spectral_samples * sizeof(float);
    for (int l = 0; l < spectral_frame_lines; ++l) {
        const float* line = frame + static_cast<size_t>(l) * height * spectral_samples;
        for (int j = 0; j < count; ++j) {
            float* row = out + (static_cast<size_t>(l) * count + j) * spectral_samples;
            const int band = valid[j];
            if (band < 0 || band >= height)
                std::memset(row, 0, row_bytes);
            else
                std::memcpy(row, line + static_cast<size_t>(band) * spectral_samples, row_bytes);
        }
    }
}
