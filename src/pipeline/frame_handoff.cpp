#include "frame_handoff.h"

#include "frame_ring.h"
#include "shared_belt_placer.h"
#include "spectral_frames.h"

#include <algorithm>

QSemaphore ready_to_send(0);
QSemaphore ready_to_send_rgb(0);
SpectralFrames* spectral_frames = nullptr;
FrameRing* rgb_frames = nullptr;

static void discard(FrameRing* ring, QSemaphore& counts)
{
    if (!ring)
        return;
    int discarded = ring->begin_run();
    // The exchange may hold a count whose frame is now gone; it then finds
    // nothing to take and carries on.
    counts.tryAcquire(std::min(discarded, counts.available()));
}

void begin_frame_run()
{
    discard(spectral_frames ? &spectral_frames->ring() : nullptr, ready_to_send);
    discard(rgb_frames, ready_to_send_rgb);
    belt_placer.begin_run();
}
