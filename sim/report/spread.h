#pragma once
// Median and high percentiles of a set of durations.

#include <cstdint>
#include <vector>

struct Spread {
    int count = 0;
    double median_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

// Nearest-rank percentiles of durations in nanoseconds.
Spread spread_of(std::vector<int64_t> durations_ns);
