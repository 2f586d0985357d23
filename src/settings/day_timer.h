#pragma once
// A timer with QTime's semantics: elapsed milliseconds since the last start,
// modulo 24 hours, and 0 while it was never started. It reads a millisecond
// clock that tests replace, so long runs are tested without waiting.

#include <cstdint>
#include <functional>

using MillisecondClock = std::function<int64_t()>;

int64_t monotonic_milliseconds();

class DayTimer {
public:
    explicit DayTimer(MillisecondClock clock = monotonic_milliseconds) : clock_(std::move(clock)) {}

    void start() { started_ = clock_(); null_ = false; }
    bool is_null() const { return null_; }
    int64_t elapsed() const;

    static constexpr int64_t day_ms = 24LL * 3600 * 1000;

private:
    MillisecondClock clock_;
    int64_t started_ = 0;
    bool null_ = true;
};
