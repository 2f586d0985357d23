/*
 * Sorts its own copy of the durations once, then reads the median, 99th percentile and maximum
 * from it in milliseconds; an empty set leaves the zeros of a fresh Spread.
 */
#include "spread.h"

#include <algorithm>
#include <cmath>

// Needs ascending, non-empty input. For 150 values and share 0.99, 148.5 rounds up to rank 149,
// which is index 148.
static double rank_ms(const std::vector<int64_t>& sorted, double share)
{
    const size_t n = sorted.size();
    size_t rank = size_t(std::ceil(share * double(n)));
    rank = std::clamp<size_t>(rank, 1, n);
    return double(sorted[rank - 1]) / 1e6;
}

Spread spread_of(std::vector<int64_t> durations_ns)
{
    Spread s;
    s.count = int(durations_ns.size());
    if (durations_ns.empty())
        return s;
    std::sort(durations_ns.begin(), durations_ns.end());
    s.median_ms = rank_ms(durations_ns, 0.5);
    s.p99_ms = rank_ms(durations_ns, 0.99);
    s.max_ms = double(durations_ns.back()) / 1e6;
    return s;
}
