#pragma once
// Valve maps placed where the lower machine fires them: map k of a run on
// slot k (lower_runs.h), whatever belt its frames showed. A slot that passed
// the valves before its run ended is owed a map; one whose map came after
// its stretch passed the valves, or never came, fired nothing.

#include "belt_score.h"
#include "lower_runs.h"
#include "pair_origin.h"
#include "valve_map_file.h"

#include <optional>
#include <vector>

// A frame whose first line lies further than this from its slot's first
// line is off its stretch: one spectral line, which may fall either side.
constexpr int64_t on_stretch_lines = 4;

struct SlotFigures {
    uint64_t runs = 0;
    uint64_t owed = 0;                // stretches that passed the valves while a run lasted
    uint64_t slots_fired = 0;         // of those, fired by their map
    uint64_t maps_late = 0;           // reached the lower machine after their stretch passed the valves
    uint64_t slots_without_map = 0;   // no map reached the lower machine for them
    uint64_t maps_outside_runs = 0;   // before a "st" or after a "sp": not fired
    uint64_t maps_compared = 0;       // fired in time, with frames placed on the belt
    uint64_t maps_off_stretch = 0;    // of those, a frame further than on_stretch_lines from its slot
    // A frame's first line - its slot's first line: the largest in size
    // (with its sign), and the median size.
    std::optional<int64_t> offset_largest;
    std::optional<int64_t> offset_typical;
    // Where the first run began and ended on the encoder: P_st and the
    // stop, for a check from outside.
    std::optional<int64_t> first_start_position, first_end_position;
};

// Fills placed with every owed slot: its map's bits, or none fired.
// origins: the emitted maps, matched in order to the received ones by content.
SlotFigures place_by_slot(const LowerRuns& lower, const std::vector<SavedValveMap>& received,
                          const std::vector<PairOrigin>& origins, std::vector<PlacedMap>& placed);

// Where an emitted map fired: the first line of the slot it fired on in
// time, one that passed the valves while its run lasted, and the received
// map that did.
struct FiredSlot {
    int64_t first_line = 0;
    size_t received = 0;
};

// For each of origins, its slot; none for a map late, lost on the way,
// outside a run, or on a slot still before the valves at the stop. What
// else is scored on these pairs (a model in shadow) lies where they fired.
std::vector<std::optional<FiredSlot>> fired_slots(const LowerRuns& lower, const std::vector<SavedValveMap>& received,
                                                  const std::vector<PairOrigin>& origins);
