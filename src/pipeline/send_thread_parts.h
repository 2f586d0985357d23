#pragma once
// What the parts of the exchange thread (send_thread*.cpp) share.

#include "frame_handoff.h"
#include "frame_pairing.h"
#include "frame_ring.h"

#include <cstdint>

namespace send_thread_parts {

constexpr int frame_wait_ms = 50;
constexpr int caught_up_pairs = 8;
// A camera's frame waits for its partner until its camera is this many
// places further: one less than the frames a ring keeps, so a partner that
// never comes is told as lost before the ring would give up the frame's data.
constexpr int partner_wait_places = spectral_frame_slots - 1;
// Transfers with the classifier wait as long as it is there.
constexpr int no_timeout = -1;
// A frame streamed while filled goes on in pieces of this many lines, so
// the exchange wakes a few dozen times a frame, not at every line.
constexpr int stream_piece_lines = 8;

constexpr const char* cause_finishing_given_up = "the classifier still answers a frame given up";

inline const char* cause_text(ZeroCause cause)
{
    switch (cause) {
    case ZeroCause::spectral_lost: return "the spectral camera lost its frame";
    case ZeroCause::rgb_lost: return "the RGB camera lost its frame";
    case ZeroCause::both_lost: return "both cameras lost their frames";
    case ZeroCause::no_data: return "the classifier is behind";
    }
    return "";
}

inline int64_t place_of(const PublishedFrame& frame)
{
    // Frames nobody placed pair by their order.
    return frame.tag.place >= 0 ? frame.tag.place : int64_t(frame.sequence);
}

}  // namespace send_thread_parts
