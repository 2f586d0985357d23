#pragma once
// The moment a wait gives up; none for a negative timeout.

#include <chrono>
#include <limits>

struct Deadline {
    using Clock = std::chrono::steady_clock;

    explicit Deadline(int timeout_ms)
        : bounded(timeout_ms >= 0), at(Clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0))
    {
    }
    bool passed() const { return bounded && Clock::now() >= at; }
    // Whole milliseconds still to go, 0 or below once passed.
    long long left_ms() const
    {
        if (!bounded)
            return std::numeric_limits<long long>::max();
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    }

    bool bounded;
    Clock::time_point at;
};
