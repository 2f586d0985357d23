#pragma once
// What makes a run the one it was, for the report's last lines: the belt's
// seed and the stretch of belt the maps covered, and the model that sorted.

#include "pair_origin.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RunLabels {
    uint64_t seed = 0;
    bool realistic = false;
    std::string model;              // "module:callable version V, weights sha256 H", or empty
};

struct BeltStretch {
    int64_t first_line = 0;         // the first map's first RGB row
    int64_t end_line = 0;           // past the last map's last row
};

// Over every map placed on the belt; none when no map was.
std::optional<BeltStretch> belt_stretch(const std::vector<PairOrigin>& origins);

std::string labels_text(const RunLabels& labels, const std::optional<BeltStretch>& stretch);
// "  good rejected by kind     stem moisture 0 0.012 %, ..." or empty.
std::string good_rejects_line(const std::string& by_material);
std::string labels_values(const std::optional<BeltStretch>& stretch);
