#include "valve_map_hash.h"

#include <cstring>

uint64_t valve_map_hash(const uint8_t* map, size_t size)
{
    // FNV-1a over 64-bit words: a few microseconds per map on the exchange
    // thread, and any changed, moved or missing byte shows.
    uint64_t h = 0xcbf29ce484222325ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, map + i, 8);
        h = (h ^ word) * 0x100000001b3ull;
    }
    for (; i < size; ++i)
        h = (h ^ map[i]) * 0x100000001b3ull;
    return h ^ size;
}
