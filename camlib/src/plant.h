#pragma once
// What the cameras look at: the belt scene, the view under the lenses and
// the shared encoder.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "PvSim.h"

namespace pvsim {

using Clock = std::chrono::steady_clock;

// Pulses as a function of time while running: linear, or with the belt's
// speed varying by `jitter` (peak share of the rate) over `jitter_period` s.
struct EncoderState {
    bool running = false;
    double rate = nominal_line_rate;
    int64_t base = 0;          // pulses at `since`
    Clock::time_point since;
    double jitter = 0;
    double jitter_period = 1;

    // Pulses (fractional) after `seconds` from `since`.
    double pulses_after(double seconds) const;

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
        uint64_t generation;   // changes with every change of the plant or a poke
    };
    Snapshot snapshot() const;

    // Stream threads sleep here until `until`, a change since `generation`
    // (any_change), or `stop` turns true; stop is checked under the lock,
    // so a wake_all() after setting it is never missed.
    template <typename Stop>
    void wait(Clock::time_point until, uint64_t generation, bool any_change, Stop stop)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, until, [&] { return (any_change && generation_ != generation) || stop(); });
    }
    // Something a stream thread should look at changed (a device's state).
    void poke();

    void reset();
    void set_view(View view);
    void set_scene(uint64_t seed, belt::SceneOptions options);
    void encoder_start();
    void encoder_stop();
    void encoder_set_rate(double rate);
    void encoder_set_jitter(double share, double period_s);
    void encoder_advance(int64_t pulses);
    void encoder_set_position(int64_t pulses);

private:
    Plant();
    void changed_locked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    EncoderState encoder_;
    View view_ = View::Belt;
    std::shared_ptr<const belt::Scene> scene_;
};

}  // namespace pvsim
