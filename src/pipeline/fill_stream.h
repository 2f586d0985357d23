#pragma once
// Sends the frame a camera is filling down a pipe while it grows, so that at
// its last line only that line is still to go.

#include "fifo_io.h"
#include "frame_ring.h"

#include <atomic>
#include <cstdint>
#include <optional>

enum class StreamEnd {
    none,        // no frame to watch: nothing filling, or frames are waiting
    published,   // every byte sent and the frame published; `fill` names it
    spoiled,     // the fill was abandoned: what was sent is completed with zeros
    failed,      // the pipe failed; `io` tells how (part of the frame may be sent)
};

struct StreamResult {
    StreamEnd end = StreamEnd::none;
    uint64_t fill = 0;
    IoResult io = IoResult::done;
    // none: the whole start wait passed with no fill begun and no frame published.
    bool start_waited_out = false;
};

// Streams the ring's fill under way when it belongs to `run` (any run when
// none is given). When no fill is under way and no frame waits, it waits up
// to `start_wait_ms` for one to begin, so a frame that arrives in one piece
// (the camera's whole buffer) still goes out while it is copied.
// `timeout_ms` bounds a wait for room in the pipe (below 0: none); `waiting`
// is called while it waits for the pipe.
StreamResult stream_fill(FrameRing& ring, std::optional<uint64_t> run, int fd, const std::atomic<bool>& stop,
                         int timeout_ms, const WaitHook& waiting = {}, int start_wait_ms = 0);
