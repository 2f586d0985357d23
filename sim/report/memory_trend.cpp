/*
 * Boils a series of memory samples down to its settled, final and highest level, and takes such a
 * sample from the process itself.
 */
#include "memory_trend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::optional<MemoryTrend> memory_trend(const std::vector<uint64_t>& samples_kib, size_t settle_samples)
{
    // Zero would put the index below before the first sample.
    if (settle_samples == 0 || samples_kib.size() <= settle_samples)
        return std::nullopt;
    MemoryTrend t;
    t.settled_kib = samples_kib[settle_samples - 1];
    t.end_kib = samples_kib.back();
    // Starting at the settled sample keeps the maximum at or above it, so the unsigned subtraction
    // cannot wrap.
    t.max_kib = *std::max_element(samples_kib.begin() + long(settle_samples - 1), samples_kib.end());
    if (t.settled_kib > 0)
        t.growth = double(t.max_kib - t.settled_kib) / double(t.settled_kib);
    return t;
}

uint64_t read_resident_kib()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%llu", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}
