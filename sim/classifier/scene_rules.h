#pragma once
// The scene mode of the simulated classifier: it knows the belt scene's
// materials and marks a pixel as foreign matter when the scene material
// nearest to it is foreign and the pixel lies clearly away from everything
// good (belt and stem), by a margin the threshold scales; a higher threshold
// marks less.
//   spectral: root-mean-square reflectance distance over the selected bands,
//             margin threshold x 0.005 (the closest pair, feather and stem,
//             lies 0.08 apart over the first 224 sensor rows);
//   RGB:      Euclidean colour distance, margin threshold x 4 (string and
//             stem lie 67 apart).
// The masks have the exchange's layout: 1024 rows of 1024 bytes; each
// spectral line is stretched over 4 rows, each mask column of the RGB frame
// is marked when any of its 4 pixels is.

#include "belt/materials.h"

#include <cstdint>
#include <vector>

constexpr double spectral_margin_per_step = 0.005;
constexpr int colour_margin_per_step = 4;

// The rules for one pixel, straight from the scene's materials: what the fast
// masks below must agree with.
bool spectrum_is_foreign(const float* reflectances, const int* sensor_rows, int count, int threshold);
bool colour_is_foreign(belt::Rgb colour, int threshold);

class SceneSpectralRule {
public:
    // The sensor rows of the frame's bands, in the frame's band order.
    explicit SceneSpectralRule(std::vector<int> sensor_rows);

    int bands() const { return int(rows_.size()); }

    // frame: 256 lines of bands() x 1024 reflectances, line after line.
    void mask(const float* frame, int threshold, uint8_t* mask) const;

private:
    std::vector<int> rows_;
    std::vector<float> spectra_;   // candidate x band
};

class SceneColourRule {
public:
    // frame: 1024 rows of 4096 pixels of R, G, B bytes.
    void mask(const uint8_t* frame, int threshold, uint8_t* mask);

private:
    // One byte per 24-bit colour: 1 where colour_is_foreign. Built again
    // when the threshold changes (about a tenth of a second).
    void build_table(int threshold);

    int table_threshold_ = -1;
    std::vector<uint8_t> table_;
};
