#include "plant.h"

#include <algorithm>
#include <cmath>

namespace pvsim {

double EncoderState::pulses_after(double seconds) const
{
    if (jitter == 0)
        return seconds * rate;
    // Speed rate x (1 + jitter sin(w t)), integrated; jitter < 1 keeps it rising.
    const double w = 2 * M_PI / jitter_period;
    return rate * (seconds + jitter * (1 - std::cos(w * seconds)) / w);
}

int64_t EncoderState::position(Clock::time_point t) const
{
    if (!running || t <= since)
        return base;
    return base + int64_t(std::floor(pulses_after(std::chrono::duration<double>(t - since).count())));
}

namespace {

// States kept before the current one: a stream thread looks back a few
// pulses, not across many changes.
constexpr int states_kept = 16;

std::shared_ptr<const EncoderState> keep(const EncoderState& state, int depth)
{
    if (depth == 0)
        return nullptr;
    auto copy = std::make_shared<EncoderState>(state);
    copy->before = state.before ? keep(*state.before, depth - 1) : nullptr;
    return copy;
}

}  // namespace

void EncoderState::succeeded_by(EncoderState& next, Clock::time_point now) const
{
    next.changed_at = now;
    next.before = keep(*this, states_kept);
}

std::optional<Clock::time_point> EncoderState::time_of(int64_t index) const
{
    if (before && index < position(changed_at)) {
        // Emitted before this state began, or at once when it began.
        if (index >= before->position(changed_at))
            return changed_at;
        return before->time_of(index);
    }
    if (!running || rate <= 0)
        return std::nullopt;
    const double pulses = double(index + 1 - base);
    double seconds = pulses / rate;
    if (jitter != 0) {
        // Newton on a function whose slope stays within rate x (1 +- jitter).
        const double w = 2 * M_PI / jitter_period;
        for (int i = 0; i < 6; ++i)
            seconds -= (pulses_after(seconds) - pulses) / (rate * (1 + jitter * std::sin(w * seconds)));
    }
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
    const Clock::time_point now = Clock::now();
    encoder_ = EncoderState{};
    encoder_.running = true;
    encoder_.since = encoder_.changed_at = now;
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
    if (!encoder_.running) {
        change_encoder_locked([](EncoderState& e, Clock::time_point now) {
            e.running = true;
            e.since = now;
        });
    }
    changed_locked();
}

void Plant::encoder_stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    change_encoder_locked([](EncoderState& e, Clock::time_point now) {
        e.base = e.position(now);
        e.running = false;
    });
    changed_locked();
}

void Plant::encoder_set_rate(double rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change_encoder_locked([rate](EncoderState& e, Clock::time_point now) {
        e.base = e.position(now);
        e.since = now;
        e.rate = rate < 0 ? 0 : rate;
    });
    changed_locked();
}

void Plant::encoder_set_jitter(double share, double period_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change_encoder_locked([share, period_s](EncoderState& e, Clock::time_point now) {
        e.base = e.position(now);
        e.since = now;
        e.jitter = std::clamp(share, 0.0, 0.5);
        e.jitter_period = period_s > 0 ? period_s : 1;
    });
    changed_locked();
}

void Plant::encoder_set_position(int64_t pulses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_.base = pulses;
    encoder_.since = Clock::now();
    changed_locked();
}

void Plant::encoder_advance(int64_t pulses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulses > 0)
        change_encoder_locked([pulses](EncoderState& e, Clock::time_point) { e.base += pulses; });
    changed_locked();
}

}  // namespace pvsim
