#pragma once
// Places each camera's buffers on the encoder's count, by more than the
// camera's own count. One encoder triggers both cameras, but a camera can
// miss pulses (it then counts fewer lines, with no gap in its block IDs) or
// start counting anew; the belt never moves backwards. So the encoder has
// counted at least as many pulses as the camera that counted more: each
// buffer, as it comes, is compared with the other camera's newest buffer
// received before it, and a camera found behind by more than the two can
// differ for timing alone is moved up by what it missed.
//
// Run coordinates: pulse 0 is where the first camera counted from. The
// frame grid is the RGB camera's: an RGB frame (one buffer) fixes a stretch
// of 1024 pulses, and the spectral lines are cut to the same stretches, so a
// pair's two frames cover the same belt whatever either camera missed.
// Pulses the RGB camera missed move its frames along the grid: whole frames
// as places skipped, the rest as the grid's phase, by which the spectral
// lines are cut.
//
// Pure: observations in, places out; the caller serialises the calls.

#include <cstdint>
#include <deque>
#include <optional>

enum class BeltCamera { spectral = 0, rgb = 1 };

class BeltPlacer {
public:
    static constexpr int64_t frame_pulses = 1024;
    static constexpr int64_t spectral_line_pulses = 4;
    // Pulses two cameras may seem apart by from when their buffers came
    // alone: three spectral lines.
    static constexpr int64_t tolerance = 3 * spectral_line_pulses;

    // A camera found behind the other.
    struct Slip {
        BeltCamera camera = BeltCamera::spectral;
        int64_t pulses = 0;
        bool restart = false;     // it counted anew: placed beside the other
        bool at_start = false;    // the run's first comparison: the cameras started apart
    };

    struct Placed {
        int64_t end = 0;          // the buffer's end (exclusive) in run pulses
        // Found with this buffer, before it was placed: this camera's, or
        // (with an RGB frame) the spectral camera's, behind the frame's end.
        std::optional<Slip> slip;
    };

    void begin_run();

    // A buffer whose end lies at `counted_end` pulses by the camera's own
    // count (4 a spectral line, 1024 an RGB frame), received at `time_ns`
    // (0: unknown, then it is not compared). A camera that counts anew
    // (`renumbered`) is placed beside the other.
    Placed observe(BeltCamera camera, int64_t counted_end, int64_t time_ns, bool renumbered = false);

    // Where a spectral line ending at run pulse `end` goes: place * 256 +
    // line in the frame; negative before the run's first frame.
    int64_t spectral_line_index(int64_t end) const;
    // The place of the RGB frame ending at run pulse `end`.
    int64_t rgb_place(int64_t end) const;
    // The grid's phase: where place 0 begins, in run pulses; from
    // -tolerance up to frame_pulses - tolerance.
    int64_t phase() const { return phase_; }
    // Where the encoder was at `time_ns`, in run pulses, from the pace of
    // the newest buffers; none before a camera has given two.
    std::optional<int64_t> run_pulse_at(int64_t time_ns) const;
    // The same between two buffers of one camera, one before `time_ns` and
    // one after (none until the one after has come): a belt that stood
    // still meanwhile is not taken to have run on.
    std::optional<int64_t> run_pulse_between(int64_t time_ns) const;

private:
    struct Seen {
        int64_t time_ns;
        int64_t counted_end;   // placed at counted_end + the camera's slip now
    };
    int64_t slip_[2] = {0, 0};
    int64_t phase_ = 0;
    bool compared_[2] = {false, false};   // each camera's first comparison of the run is its start
    // Newest first; enough to answer for buffers that come a little late.
    std::deque<Seen> seen_[2];
    std::optional<Seen> newest_before(BeltCamera camera, int64_t time_ns) const;
    std::optional<Seen> oldest_after(BeltCamera camera, int64_t time_ns) const;
    int64_t position(BeltCamera camera, const Seen& seen) const;
    Slip move_up(BeltCamera camera, int64_t pulses, bool restart);
};
