/*
 * Marks pixels with one comparison each and brings both frame shapes to the same mask of 0 and 1
 * bytes.
 */
#include "classify_rules.h"

#include <cstring>

void bright_spectral_mask(const float* frame, int bands, int threshold, uint8_t* mask)
{
    // Threshold 8 gives 0.5, and a reflectance of exactly 0.5 stays unmarked.
    const float limit = threshold / 16.0f;
    for (int line = 0; line < frame_lines_in; ++line) {
        uint8_t* row = mask + size_t(line) * 4 * samples;
        if (bands <= 0) {
            std::memset(row, 0, 4 * samples);
            continue;
        }
        // A line holds its bands one after another, so its first 1024 floats are the first band.
        const float* band = frame + size_t(line) * bands * samples;
        for (int s = 0; s < samples; ++s)
            row[s] = band[s] > limit ? 1 : 0;
        for (int copy = 1; copy < 4; ++copy)
            std::memcpy(row + copy * samples, row, samples);
    }
}

void bright_rgb_mask(const uint8_t* frame, int threshold, uint8_t* mask)
{
    // From threshold 16 on the limit is at least 256, which no byte reaches.
    const int limit = 16 * threshold;
    for (int r = 0; r < rgb_rows; ++r) {
        const uint8_t* row = frame + size_t(r) * rgb_columns * 3;
        for (int c = 0; c < mask_side; ++c) {
            bool marked = false;
            for (int k = 0; k < 4; ++k)
                marked |= row[(4 * c + k) * 3] >= limit;
            mask[size_t(r) * mask_side + c] = marked ? 1 : 0;
        }
    }
}
