#include "frame_handoff.h"

#include "frame_ring.h"
#include "shared_belt_placer.h"
#include "spectral_frames.h"

#include <algorithm>
#include <atomic>

QSemaphore ready_to_send(0);
QSemaphore ready_to_send_rgb(0);
SpectralFrames* spectral_frames = nullptr;
FrameRing* rgb_frames = nullptr;

static std::atomic<uint64_t> frame_run{0};

static void discard(FrameRing* ring, QSemaphore& counts, uint64_t run)
{
    if (!ring)
        return;
    int discarded = ring->begin_run(run);
    // The exchange may hold a count whose frame is now gone; it then finds
    // nothing to take and carries on.
    counts.tryAcquire(std::min(discarded, counts.available()));
}

uint64_t current_frame_run()
{
    return frame_run;
}

void begin_frame_run()
{
    const uint64_t run = ++frame_run;
    discard(spectral_frames ? &spectral_frames->ring() : nullptr, ready_to_send, run);
    discard(rgb_frames, ready_to_send_rgb, run);
    belt_placer.begin_run();
}
