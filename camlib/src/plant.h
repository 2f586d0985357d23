#pragma once
// What the cameras look at: the belt scene, the view under the lenses and
// the shared encoder.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "PvSim.h"

namespace pvsim {

using Clock = std::chrono::steady_clock;

// Pulses as a function of time while running: linear, or with the belt's
// speed varying by `jitter` (peak share of the rate) over `jitter_period` s.
// Each change (rate, jitter, stop, start, pulses at once) makes a new state
// that keeps the ones before, so a pulse emitted before the change still
// has the time it was emitted at.
struct EncoderState {
    bool running = false;
    double rate = nominal_line_rate;
    int64_t base = 0;          // pulses at `since`
    Clock::time_point since;
    double jitter = 0;
    double jitter_period = 1;
    Clock::time_point changed_at;                 // when this state began
    std::shared_ptr<const EncoderState> before;   // the state it replaced

    // Pulses (fractional) after `seconds` from `since`.
    double pulses_after(double seconds) const;

    int64_t position(Clock::time_point t) const;
    // When pulse `index` (0-based) is emitted, also for a pulse of an
    // earlier state (pulses given at once were emitted at that moment);
    // nullopt for a pulse not yet emitted while stopped.
    std::optional<Clock::time_point> time_of(int64_t index) const;
    // This state replaced at `now` by `next`: `next` keeps the history.
    void succeeded_by(EncoderState& next, Clock::time_point now) const;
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
    // Applies `change(state, now)` to a copy that keeps the state it replaces.
    template <typename Change>
    void change_encoder_locked(Change change)
    {
        const Clock::time_point now = Clock::now();
        EncoderState next = encoder_;
        change(next, now);
        encoder_.succeeded_by(next, now);
        encoder_ = std::move(next);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    EncoderState encoder_;
    View view_ = View::Belt;
    std::shared_ptr<const belt::Scene> scene_;
};

}  // namespace pvsim
