// The program's valve-map build behind a pipe, for the classifier kit's
// offline evaluation. Per pair on standard input: a little-endian int32 of
// flags (bit 0: the pair does not follow the one before, so no padding is
// carried into it), an int32 padding, the spectral mask and the RGB mask
// (1024 x 1024 bytes each); per pair on standard output: its 32768-byte map.
// Ends at the end of its input.

#include "pipeline/valve_map.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool read_fully(void* p, std::size_t n)
{
    return std::fread(p, 1, n, stdin) == n;
}

int32_t little_endian(const unsigned char* b)
{
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

}  // namespace

int main()
{
    std::vector<uint8_t> mask(mask_bytes), mask_rgb(mask_bytes), map(valve_map_bytes);
    ValveMapBuilder builder;
    unsigned char head[8];
    while (read_fully(head, sizeof head)) {
        const int32_t flags = little_endian(head), padding = little_endian(head + 4);
        if (!read_fully(mask.data(), mask.size()) || !read_fully(mask_rgb.data(), mask_rgb.size())) {
            std::fputs("*** valve_map_tool: a pair ended early ***\n", stderr);
            return 1;
        }
        if (flags & 1)
            builder.reset_carries();
        builder.build(mask.data(), mask_rgb.data(), padding, map.data());
        if (std::fwrite(map.data(), 1, map.size(), stdout) != map.size() || std::fflush(stdout) != 0)
            return 1;
    }
    return 0;
}
