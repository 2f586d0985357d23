#pragma once
// Pairs the spectral and the RGB frame of one stretch of belt by their
// places (frames from the run's start, as each camera counted them) and
// tells, place by place in belt order, what each gets: a pair to classify,
// or an all-zero map when a frame of it was lost or has no data. Pure:
// places in, decisions out; the frames stay with the caller, who takes the
// frames a decision names from the front of its queues.
//
// A frame whose partner is lost costs its own place and no other. A camera
// that falls silent holds the other's frames at most `partner_wait` places.
// A camera that counts anew (its block IDs went back: it was restarted) is
// realigned so its frame is the belt's now, beside the other's newest.

#include <cstdint>
#include <optional>

enum class FrameCamera { spectral, rgb };

struct CameraQueue {
    struct Head {
        int64_t place = 0;
        bool has_data = true;   // false: the frame's data was given up, or lost
        bool lost = false;      // the camera lost the frame
        bool renumbered = false; // the camera began counting anew with this frame
    };
    std::optional<Head> head;  // the oldest frame waiting
    int64_t newest = -1;       // the newest place waiting or taken, -1: none yet
    bool ended = false;        // no more frames this run
};

enum class ZeroCause {
    spectral_lost,   // the spectral camera lost the frame
    rgb_lost,        // the RGB camera lost the frame, or none came in time
    both_lost,
    no_data,         // a frame had no slot to be kept in: the exchange was behind
};

struct PairDecision {
    enum Kind {
        wait,        // nothing to decide until another frame comes
        pair,        // both heads: classify them as `place`
        zero_map,    // `place` gets an all-zero map; take the heads flagged
        drop,        // the heads flagged came after their place was decided, or
                     // after the other camera's run ended: let go, no map
    };
    Kind kind = wait;
    int64_t place = 0;
    bool take_spectral = false;
    bool take_rgb = false;
    ZeroCause cause = ZeroCause::both_lost;
    bool late = false;   // drop: the frame came after its place was decided
    // A camera's numbering was moved by `shift` places before this decision.
    std::optional<FrameCamera> realigned;
    int64_t shift = 0;
};

class FramePairing {
public:
    explicit FramePairing(int partner_wait) : partner_wait_(partner_wait) {}

    // Places count from 0 again for both cameras.
    void begin_run();
    PairDecision next(const CameraQueue& spectral, const CameraQueue& rgb);

    // The next place to be decided.
    int64_t next_place() const { return next_; }
    // A place as `camera` counts it, on the belt's count the decisions use.
    int64_t belt_place_of(FrameCamera camera, int64_t place) const
    {
        return belt_place(camera == FrameCamera::spectral ? 0 : 1, place);
    }
    // How many places past `place` both cameras have delivered.
    int64_t places_beyond(int64_t place, const CameraQueue& spectral, const CameraQueue& rgb) const;

private:
    int64_t belt_place(int camera, int64_t place) const { return place + offset_[camera]; }

    const int partner_wait_;
    int64_t next_ = 0;
    int64_t offset_[2] = {0, 0};
    int64_t realigned_at_[2] = {-1, -1};   // the camera's place realigned last
};
