/*
 * Measures time since start, wrapped to one day.
 */
#include "day_timer.h"

#include <chrono>

int64_t monotonic_milliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t DayTimer::elapsed() const
{
    if (null_)
        return 0;
    int64_t ms = (clock_() - started_) % day_ms;
    // A clock 5 ms behind the start gives 86,399,995.
    return ms < 0 ? ms + day_ms : ms;
}
