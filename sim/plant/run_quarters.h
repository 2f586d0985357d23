#pragma once
// The run's figures over time: the maps placed on the slots the lower
// machine fired them on (slot_placing.h, as the rest of the report), split
// into four stretches of belt in order and each scored alone (the realistic
// belt's lamp dims along the belt, so a whole-run figure hides a trend). An
// object across two stretches is judged in neither.

#include "belt_score.h"
#include "lower_runs.h"
#include "pair_origin.h"
#include "valve_map_file.h"

#include <string>
#include <vector>

struct Quarter {
    int64_t first_line = 0, end_line = 0;
    int owed = 0;   // slots owed a map starting in it, fired by their map or not
    BeltScore score;
};

std::vector<Quarter> score_quarters(const LowerRuns& lower, const std::vector<SavedValveMap>& received,
                                    const std::vector<PairOrigin>& origins, const belt::Scene& scene);

// "  over time               from the start of sorting: 0-5 s good rejected 0.024 %, hit 20/20; ..." or empty.
std::string quarters_text(const std::vector<Quarter>& quarters, double line_rate);
