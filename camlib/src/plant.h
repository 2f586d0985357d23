#pragma once
// What the cameras look at: the belt scene, the view under the lenses and
// the shared encoder.

#include <chrono>
#include <memory>
#include <mutex>

#include "PvSim.h"

namespace pvsim {

using Clock = std::chrono::steady_clock;

// Pulses as a linear function of time while running.
struct EncoderState {
    bool running = false;
    double rate = nominal_line_rate;
    int64_t base = 0;          // pulses at `since`
    Clock::time_point since;

    int64_t position(Clock::time_point t) const;
    // When pulse `index` (0-based) is emitted; nullopt while stopped.
    std::optional<Clock::time_point> time_of(int64_t index) const;
};

class Plant {
public:
    static Plant& get();

    struct Snapshot {
        EncoderState encoder;
        View view;
        std::shared_ptr<const belt::Scene> scene;
    };
    Snapshot snapshot() const;

    void reset();
    void set_view(View view);
    void set_scene(uint64_t seed, belt::SceneOptions options);
    void encoder_start();
    void encoder_stop();
    void encoder_set_rate(double rate);
    void encoder_advance(int64_t pulses);

private:
    Plant();
    mutable std::mutex mutex_;
    EncoderState encoder_;
    View view_ = View::Belt;
    std::shared_ptr<const belt::Scene> scene_;
};

}  // namespace pvsim
