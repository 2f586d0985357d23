#include "fill_stream.h"

#include "deadline.h"

#include <algorithm>

namespace {

constexpr int progress_wait_ms = 20;

// A fill to watch, waiting up to start_wait_ms for one to begin; the wait
// ends early when a frame is published (it is taken, not streamed) or on a stop.
bool watch_when_it_starts(FrameRing& ring, FrameRing::Fill& fill, const std::atomic<bool>& stop, int start_wait_ms,
                          bool& waited_out)
{
    const Deadline deadline(std::max(start_wait_ms, 0));
    for (;;) {
        if (ring.watch_fill(fill))
            return true;
        if (stop || ring.waiting_count() > 0)
            return false;
        const long long left = deadline.left_ms();
        if (left <= 0) {
            waited_out = start_wait_ms > 0;
            return false;
        }
        // In slices, so a stop is seen promptly.
        ring.wait_fill_start(int(std::min<long long>(left, progress_wait_ms)));
    }
}

}  // namespace

StreamResult stream_fill(FrameRing& ring, std::optional<uint64_t> run, int fd, const std::atomic<bool>& stop,
                         int timeout_ms, const WaitHook& waiting, int start_wait_ms)
{
    FrameRing::Fill fill;
    bool waited_out = false;
    if (ring.slot_bytes() == 0 || !watch_when_it_starts(ring, fill, stop, start_wait_ms, waited_out)) {
        StreamResult none;
        none.start_waited_out = waited_out;
        return none;
    }
    if (run && fill.run != *run) {
        ring.end_watch(fill);
        return {};
    }
    StreamResult result;
    size_t sent = 0;
    for (;;) {
        size_t filled = 0;
        const FrameRing::FillState state = ring.fill_state(fill, &filled);
        if (state == FrameRing::FillState::abandoned) {
            result.io = write_zeros(fd, ring.slot_bytes() - sent, stop, timeout_ms, waiting);
            result.end = result.io == IoResult::done ? StreamEnd::spoiled : StreamEnd::failed;
            break;
        }
        if (sent < filled) {
            // More lines may be filled meanwhile; they go on the next round.
            result.io = splice_fully(fd, fill.data + sent, filled - sent, stop, timeout_ms, waiting);
            if (result.io != IoResult::done) {
                result.end = StreamEnd::failed;
                break;
            }
            sent = filled;
            continue;
        }
        if (state == FrameRing::FillState::published) {
            result.end = StreamEnd::published;
            result.fill = fill.serial;
            break;
        }
        if (stop) {
            result = {StreamEnd::failed, 0, IoResult::stopped};
            break;
        }
        ring.wait_fill(fill, filled, progress_wait_ms);
    }
    ring.end_watch(fill);
    return result;
}
