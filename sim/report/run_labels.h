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
    std::string shadow_cells;       // the kit's file of a shadow model's valve cells, if one ran
    int padding = 0;                // the machine's, for the shadow's maps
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
// The time a pair may take at the line rate (1024 lines), beside the
// classifier's: "213 ms a pair at 4800 lines/s: median 7.5 ms, max 42.5 ms
// within it", or the model named as over it.
std::string budget_line(double line_rate, double median_ms, double max_ms, int pairs, const std::string& model);
double pair_budget_ms(double line_rate);

std::string labels_values(const std::optional<BeltStretch>& stretch);
