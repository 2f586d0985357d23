#pragma once
// Counts a camera's buffers from the first of a run by their block IDs, so a
// buffer the camera sent but the stream lost (or delivered bad) still takes
// its place, and every later buffer keeps the place the belt gave it.
//
// IDs are not the belt: a GigE Vision 1.x camera numbers 1 to 65535 and goes
// on from 1, a transport may deliver one buffer twice or two in swapped
// order, and a camera that restarts counts from its first ID again. So a
// wrap is taken only near the top of the 16-bit range, an ID seen a moment
// ago is a duplicate, one a few behind is put back at its own place, and
// any other step back is a restart, whose place the caller finds by other
// means (the other camera, the time).

#include <cstdint>

class BlockCounter {
public:
    struct Place {
        int64_t index = -1;    // 0 for the run's first buffer; -1: no ID to count by, or a duplicate
        int64_t skipped = 0;   // buffers between this one and the newest before
        bool renumbered = false;  // the camera counts anew from this buffer
        bool duplicate = false;   // this ID came a moment ago: drop the buffer
        bool behind = false;      // an earlier buffer that came late: index is its own place
    };

    // For every buffer taken from the stream, good or not, in the order taken.
    Place count(uint64_t block_id);

    // How far back an ID may come late and still be put at its place.
    static constexpr int64_t reorder_window = 16;
    // Within this many IDs of 65535 an ID of at most this much is a wrap.
    static constexpr uint64_t wrap_window = 4096;

private:
    bool seen_recently(int64_t index) const;
    void remember(int64_t index);

    bool started_ = false;
    uint64_t last_id_ = 0;     // the newest ID
    int64_t index_ = -1;       // its index
    // Indices of the newest reorder_window places, one bit each: which came.
    uint64_t came_ = 0;
};
