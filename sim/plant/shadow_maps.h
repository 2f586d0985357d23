#pragma once
// The shadow model on the belt's truth: its valve cells (the kit's
// PAIR_LOG.shadow-cells) padded as the machine pads, placed on the slots the
// live maps of the same pairs fired on (slot_placing.h), as the live model
// is scored, and both scored over those pairs alone, so the two figures are
// side by side on the same belt.

#include "belt_score.h"
#include "lower_runs.h"
#include "pair_origin.h"
#include "valve_map_file.h"

#include <cstdint>
#include <string>
#include <vector>

struct ShadowCells {
    uint64_t pair = 0;               // the kit's count: the pair-th pair it answered
    std::vector<uint8_t> bits;       // 32768 bytes, the valve map's layout, unpadded
};

// Whole records only; a short tail (the kit ended mid-write) is left out.
std::vector<ShadowCells> read_shadow_cells(const std::string& path);

struct SideBySide {
    int pairs = 0;
    BeltScore live, shadow;
};

// The kit's pair k is the program's k-th classified map. Pairs whose map
// fired on no slot in time (late, lost, past the stop) are left out of both.
SideBySide score_side_by_side(const std::vector<PairOrigin>& origins, const std::vector<SavedValveMap>& received,
                              const LowerRuns& lower, const std::vector<ShadowCells>& shadow, int padding,
                              const belt::Scene& scene);

std::string side_by_side_text(const SideBySide& s);
