#pragma once
// Seeded pictures and masks with structure at every scale: blocks, single
// pixels, thin lines and mask bytes of every nonzero value.

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint16_t> fixture_composite(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> counts(size_t(256) * 1024 * 3);
    // Mostly 12-bit counts, some beyond 4095 as a faulty line would give.
    std::uniform_int_distribution<int> count(0, 4095), wild(4096, 65535), pick(0, 99);
    for (uint16_t& c : counts)
        c = uint16_t(pick(rng) == 0 ? wild(rng) : count(rng));
    return counts;
}

inline std::vector<uint8_t> fixture_rgb_frame(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> frame(size_t(1024) * 4096 * 3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t& b : frame)
        b = uint8_t(byte(rng));
    return frame;
}

inline std::vector<uint8_t> fixture_mask(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> mask(size_t(1024) * 1024, 0);
    std::uniform_int_distribution<int> pos(0, 1023), size(1, 40), value(1, 255);
    for (int b = 0; b < 120; ++b) {
        const int r0 = pos(rng), c0 = pos(rng), h = size(rng), w = size(rng), v = value(rng);
        for (int r = r0; r < std::min(1024, r0 + h); ++r)
            for (int c = c0; c < std::min(1024, c0 + w); ++c)
                mask[size_t(r) * 1024 + c] = uint8_t(v);
    }
    for (int p = 0; p < 3000; ++p)
        mask[size_t(pos(rng)) * 1024 + pos(rng)] = uint8_t(value(rng));
    const int row = pos(rng), column = pos(rng);
    for (int i = 0; i < 1024; ++i) {
        mask[size_t(row) * 1024 + i] = 1;
        mask[size_t(i) * 1024 + column] = 200;
    }
    // The edges, where the stretch clamps.
    for (int i = 0; i < 1024; i += 3) {
        mask[i] = 7;
        mask[size_t(1023) * 1024 + i] = 9;
        mask[size_t(i) * 1024] = 11;
        mask[size_t(i) * 1024 + 1023] = 13;
    }
    return mask;
}
