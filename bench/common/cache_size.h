#pragma once
// Size of the largest cache of processor 0, so benchmark inputs can be made
// larger than it and arrive from memory as the machine's do.

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

inline size_t last_level_cache_bytes()
{
    size_t largest = 0;
    for (int index = 0; index < 8; ++index) {
        std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
        std::string text;
        if (!(in >> text) || text.empty())
            continue;
        size_t value = std::strtoul(text.c_str(), nullptr, 10);
        const char unit = text.back();
        if (unit == 'K')
            value <<= 10;
        else if (unit == 'M')
            value <<= 20;
        if (value > largest)
            largest = value;
    }
    // Unknown: assume a large server cache rather than a small one.
    return largest ? largest : size_t(64) << 20;
}
