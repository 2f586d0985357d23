#pragma once
// Counts a camera's buffers from the first of a run by their block IDs, so a
// buffer the camera sent but the stream lost (or delivered bad) still takes
// its place, and every later buffer keeps the place the belt gave it.

#include <cstdint>

class BlockCounter {
public:
    struct Place {
        int64_t index = -1;    // 0 for the run's first buffer; -1: no ID to count by
        int64_t skipped = 0;   // buffers between this one and the one before
        bool renumbered = false;  // the ID went back: the camera counts anew
    };

    // For every buffer taken from the stream, good or not, in the order taken.
    Place count(uint64_t block_id);

private:
    bool started_ = false;
    uint64_t last_id_ = 0;
    int64_t index_ = -1;
};
