#pragma once
// What the simulated plant knows of each valve map the program emitted: the
// frame pair it came from, placed on the belt, and when its frames were
// complete. Map k of the program is frame pair k.

#include <cstdint>
#include <optional>

struct PairOrigin {
    uint64_t index = 0;            // the map's place in the program's sequence
    uint64_t run = 0;              // frames of one run follow each other on the belt
    bool classified = false;       // false: an all-zero map (dropped frame, no classifier, failed exchange)
    bool spectral_dropped = false;
    bool rgb_dropped = false;
    // Belt lines (= RGB lines = valve rows) where the frames' buffers began:
    // the spectral frame's first and last line, the RGB frame's first row.
    std::optional<int64_t> spectral_first_line;
    std::optional<int64_t> spectral_last_line;
    std::optional<int64_t> rgb_first_line;
    // CLOCK_MONOTONIC ns when the later of the two frames' last buffers was
    // taken from its stream; 0 when unknown.
    int64_t last_line_ns = 0;
    uint64_t map_hash = 0;         // valve_map_hash of the map as emitted
    // Rows the pair's frames were laid below the start of the lower
    // machine's slot the map fires on (what a camera missed moves them).
    int rows_moved = 0;
};
