#pragma once
// Ground truth of one frame pair, from the belt scene: the material under
// every pixel in both cameras' geometry, the valve cells over foreign
// matter, and each foreign object's cells, as the sorting report counts them.

#include "belt/scene.h"

#include <cstdint>
#include <vector>

struct PairTruth {
    std::vector<uint8_t> rgb;            // 1024 rows x 4096 pixels: material codes
    std::vector<uint8_t> spectral;       // 256 lines x 1024 columns
    std::vector<uint8_t> foreign_cells;  // 1024 valve rows x 256 channels: 1 over foreign matter
    // Per foreign object touching the frame, 7 values: id (stable within the
    // scene), material, belt rows [begin, end), RGB pixels [begin, end),
    // 1 when every row lies within this frame.
    std::vector<int64_t> objects;
    // Per covered cell, 3 values: object index (into objects), valve row of
    // this frame, channel.
    std::vector<int32_t> object_cells;
};

constexpr int truth_object_fields = 7;

// rgb_first_line: belt line of the RGB frame's row 0; spectral_first_line:
// the belt position of the spectral frame's first line (line l shows belt
// line spectral_first_line + 4l + 2, column j pixel 4j + 2).
PairTruth pair_truth(const belt::Scene& scene, int64_t rgb_first_line, int64_t spectral_first_line);
