#include "fill_stream.h"

namespace {

constexpr int progress_wait_ms = 20;

}  // namespace

StreamResult stream_fill(FrameRing& ring, std::optional<uint64_t> run, int fd, const std::atomic<bool>& stop,
                         int timeout_ms, const WaitHook& waiting)
{
    FrameRing::Fill fill;
    if (ring.slot_bytes() == 0 || !ring.watch_fill(fill))
        return {};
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
