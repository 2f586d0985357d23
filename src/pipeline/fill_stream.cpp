#include "fill_stream.h"

#include <cerrno>
#include <chrono>

namespace {

constexpr int progress_wait_ms = 20;

using Clock = std::chrono::steady_clock;

}  // namespace

StreamResult stream_fill(FrameRing& ring, std::optional<uint64_t> run, int fd, const std::atomic<bool>& stop,
                         int timeout_ms)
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
    auto last_taken = Clock::now();
    for (;;) {
        size_t filled = 0;
        const FrameRing::FillState state = ring.fill_state(fill, &filled);
        if (state == FrameRing::FillState::abandoned) {
            result.io = write_zeros(fd, ring.slot_bytes() - sent, stop, timeout_ms);
            result.end = result.io == IoResult::done ? StreamEnd::spoiled : StreamEnd::failed;
            break;
        }
        if (sent == filled && state == FrameRing::FillState::published) {
            result.end = StreamEnd::published;
            result.fill = fill.serial;
            break;
        }
        if (stop) {
            result = {StreamEnd::failed, 0, IoResult::stopped};
            break;
        }
        if (sent == filled) {
            ring.wait_fill(fill, filled, progress_wait_ms);
            last_taken = Clock::now();  // a slow belt is not a slow classifier
            continue;
        }
        const ssize_t n = splice_some(fd, fill.data + sent, filled - sent);
        if (n > 0) {
            sent += size_t(n);
            last_taken = Clock::now();
            continue;
        }
        IoResult waited = IoResult::failed;
        if (n < 0 && errno == EPIPE)
            waited = IoResult::peer_gone;
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            waited = Clock::now() - last_taken > std::chrono::milliseconds(timeout_ms) ? IoResult::timed_out
                                                                                        : wait_writable(fd);
        if (waited != IoResult::done) {
            result = {StreamEnd::failed, 0, waited};
            break;
        }
    }
    ring.end_watch(fill);
    return result;
}
