#pragma once
// The sorting report of a run on the simulated plant: the valve maps the
// lower machine received, matched one by one with the maps the program
// emitted and the frame pairs they came from, and scored against the belt
// scene's ground truth.
//
// Scoring: valve row r of map k of a run fires on belt line P_st + 1024 k + r,
// where the lower machine fires it (slot_placing.h), whatever its frames
// showed; a stretch that got no map in time fires nothing. Where the frames
// lay is measured against that: row r of the RGB frame is belt line
// rgb_first_line + r; the spectral frame's line l shows belt line
// spectral_first_line + 4l + 2, stretched over valve rows 4l .. 4l + 3, so
// its rows lie `offset` = rgb_first_line - spectral_first_line rows away.

#include "belt_score.h"
#include "lower_runs.h"
#include "pair_origin.h"
#include "slot_placing.h"
#include "spread.h"
#include "valve_map_file.h"

#include <optional>
#include <string>
#include <vector>

// Read from the program as the run ends.
struct PlantCounts {
    uint64_t pairs_handled = 0;
    uint64_t zero_maps = 0;
    uint64_t maps_of_ended_runs = 0;    // made after their run's stop: not sent
    uint64_t spectral_dropped = 0;      // frames published without a free slot
    uint64_t rgb_dropped = 0;
    uint64_t spectral_frames = 0;       // published by the capture threads, dropped ones included
    uint64_t rgb_frames = 0;
    uint64_t spectral_lines_lost = 0;   // camera lines due while sorting and no buffer was queued
    uint64_t rgb_lines_lost = 0;
};

// What the launcher saw of the run.
struct RunFacts {
    double belt_seconds = 0;            // from the monitor's "started" to its "stopped"
    double line_rate = 0;               // encoder pulses (RGB lines) per second
    std::optional<uint32_t> lamp_seconds_before, lamp_seconds_after;
    std::optional<uint32_t> run_seconds_before, run_seconds_after;
    std::optional<uint32_t> monitor_lamp_seconds;   // the monitor's answer to '3'
    std::vector<int64_t> classify_ns;   // the classifier's time per pair
    std::vector<uint64_t> resident_kib; // the program's memory after each second of sorting
    std::vector<int64_t> stop_ns;       // when each run of sorting stopped (CLOCK_MONOTONIC)
};

// Memory is judged from the end of the first minute of sorting on.
constexpr size_t memory_settle_seconds = 60;

struct SortingReport {
    PlantCounts counts;
    RunFacts facts;

    uint64_t maps_emitted = 0;
    uint64_t maps_received = 0;
    uint64_t maps_classified = 0;       // emitted maps that came from the classifier
    uint64_t maps_matching = 0;         // received maps equal to the emitted map of their place
    std::optional<uint64_t> first_mismatch;
    bool in_order() const
    {
        return maps_emitted == maps_received && maps_matching == maps_received && !first_mismatch;
    }

    SlotFigures firing;                 // where the lower machine fired the maps
    uint64_t maps_unplaced = 0;         // RGB frame without a belt position
    std::optional<int64_t> offset_min, offset_max;   // RGB first row - spectral first line
    int spectral_frames_short = 0;      // spectral frames whose lines do not span 1020 belt lines
    int rgb_gaps = 0;                   // RGB frames not following the previous one on the belt

    BeltScore belt;                     // over the stretches that passed the valves in a run
    BeltScore on_frames;                // each map on its RGB frame's own belt lines instead
    Spread latency;                     // last camera line to the map at the lower machine
    // Maps a stop overtook: it reached the lower machine before them, and
    // the stop's PLC sequence holds the GUI thread.
    Spread latency_past_stop;
    std::optional<uint64_t> slowest_map;
    Spread classify;

    double hit_share() const { return belt.objects ? double(belt.hit) / belt.objects : 0; }
    // Of the valve-on area, the share outside foreign matter.
    double false_reject_share() const { return belt.fired ? double(belt.fired_outside_foreign) / belt.fired : 0; }
    // Of the good (not foreign) area, the share under fired valves.
    double good_rejected_share() const
    {
        return belt.good_cells ? double(belt.fired_outside_foreign) / belt.good_cells : 0;
    }
};

SortingReport make_sorting_report(const std::vector<PairOrigin>& origins, const std::vector<SavedValveMap>& received,
                                  const LowerRuns& lower, const belt::Scene& scene, const PlantCounts& counts,
                                  const RunFacts& facts);

// For people: a block of aligned lines.
std::string report_text(const SortingReport& report);
// For programs: one "name value" line per figure.
std::string report_values(const SortingReport& report);
