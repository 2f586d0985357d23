/*
 * Holds the state the cameras share: encoder, view and scene. The encoder has no thread; its
 * position is computed from a base count, a start time and a rate. Changes are made under the
 * mutex, raise the generation and wake waiters, and snapshot copies a consistent set.
 */
#include "plant.h"

#include <cmath>

namespace pvsim {

int64_t EncoderState::position(Clock::time_point t) const
{
    if (!running || t <= since)
        return base;
    return base + int64_t(std::floor(std::chrono::duration<double>(t - since).count() * rate));
}

// The moment position reaches index + 1, when pulse index is complete. With base 10 and rate 100,
// index 14 is due 5 / 100 s = 50 ms after since. There is no such time while the encoder stands
// still.
std::optional<Clock::time_point> EncoderState::time_of(int64_t index) const
{
    if (!running || rate <= 0)
        return std::nullopt;
    const double seconds = double(index + 1 - base) / rate;
    return since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Plant& Plant::get()
{
    static Plant* plant = new Plant;   // outlives every stream thread at exit
    return *plant;
}

Plant::Plant() { reset(); }

Plant::Snapshot Plant::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {encoder_, view_, scene_, generation_};
}

// The caller must hold mutex_. The new generation lets a waiter tell a real change from a spurious
// wake-up.
void Plant::changed_locked()
{
    ++generation_;
    changed_.notify_all();
}

void Plant::poke()
{
    std::lock_guard<std::mutex> lock(mutex_);
    changed_locked();
}

void Plant::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_ = EncoderState{true, nominal_line_rate, 0, Clock::now()};
    view_ = View::Belt;
    scene_ = std::make_shared<const belt::Scene>(1);
    changed_locked();
}

void Plant::set_view(View view)
{
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
    changed_locked();
}

void Plant::set_scene(uint64_t seed, belt::SceneOptions options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scene_ = std::make_shared<const belt::Scene>(seed, options);
    changed_locked();
}

void Plant::encoder_start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A running encoder is left alone, as moving since without base would lose the pulses counted
    // so far.
    if (!encoder_.running) {
        encoder_.running = true;
        encoder_.since = Clock::now();
    }
    changed_locked();
}

void Plant::encoder_stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before running is cleared, because position of a stopped encoder is just the old
    // base.
    encoder_.base = encoder_.position(Clock::now());
    encoder_.running = false;
    changed_locked();
}

void Plant::encoder_set_rate(double rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Base and since move together, so pulses up to now are counted at the old rate and later ones
    // at the new.
    encoder_.base = encoder_.position(now);
    encoder_.since = now;
    encoder_.rate = rate < 0 ? 0 : rate;
    changed_locked();
}

void Plant::encoder_advance(int64_t pulses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulses > 0)
        encoder_.base += pulses;
    changed_locked();
}

}  // namespace pvsim
