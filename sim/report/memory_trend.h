#pragma once
// How the program's resident memory moved over a long run: the level once
// it has settled and the growth after that.

#include <cstdint>
#include <optional>
#include <vector>

struct MemoryTrend {
    uint64_t settled_kib = 0;   // the sample that ends the settling time
    uint64_t end_kib = 0;
    uint64_t max_kib = 0;       // the most from the settled sample on
    double growth = 0;          // (max - settled) / settled
};

// One sample a second; nothing when the run is not longer than the settling
// time.
std::optional<MemoryTrend> memory_trend(const std::vector<uint64_t>& samples_kib, size_t settle_samples);

// The resident set of this process from /proc/self/status, in KiB (0 when
// it cannot be read).
uint64_t read_resident_kib();
