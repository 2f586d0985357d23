#pragma once
// Chunk sizes for feeding a stream in pieces, drawn from one seed byte so an
// input fixes its own split.

#include <cstdint>

class SplitPoints {
public:
    explicit SplitPoints(uint8_t seed) : state(seed * 2654435761u + 1) {}

    // 1 to 8 bytes mostly, sometimes up to 64, so both byte-by-byte feeding
    // and larger reads happen.
    int next_chunk()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (state & 0x30) == 0x30 ? 1 + int(state >> 8) % 64 : 1 + int(state >> 8) % 8;
    }

private:
    uint32_t state;
};
