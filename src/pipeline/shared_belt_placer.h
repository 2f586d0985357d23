#pragma once
// The belt placer both capture threads share: each places its buffers
// through it, under one lock, and what it found is kept for the panel.

#include "belt_placer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

class SharedBeltPlacer {
public:
    // With both cameras stopped, at each start of sorting.
    void begin_run();

    struct Line {
        int64_t index;                        // place * 256 + line; negative before place 0
        std::optional<BeltPlacer::Slip> slip;
        // A camera was found behind since the line before (here or at an
        // RGB frame): the lines placed since it missed pulses lie off.
        bool moved = false;
    };
    struct Frame {
        int64_t place;
        int64_t start;                        // run pulse of its first line
        std::optional<BeltPlacer::Slip> slip;
    };
    // A spectral line or an RGB frame by its count from the run's first
    // (time_ns 0: not compared, e.g. a buffer delivered bad or late).
    Line place_spectral_line(int64_t count_index, int64_t time_ns, bool renumbered);
    Frame place_rgb_frame(int64_t count_index, int64_t time_ns, bool renumbered);

    // Pulses each camera was found to have missed this run (restarts and
    // the start's alignment not counted), for whoever shows it.
    int64_t missed_pulses(BeltCamera camera) const;

    // Where the encoder was at `time_ns` (CLOCK_MONOTONIC), in run pulses.
    std::optional<int64_t> run_pulse_at(int64_t time_ns) const;
    std::optional<int64_t> run_pulse_between(int64_t time_ns) const;

private:
    mutable std::mutex mutex_;
    BeltPlacer placer_;
    std::atomic<int64_t> missed_[2] = {0, 0};
    uint64_t spectral_moves_ = 0;
    uint64_t spectral_moves_told_ = 0;
    void count(const std::optional<BeltPlacer::Slip>& slip);
};

extern SharedBeltPlacer belt_placer;
