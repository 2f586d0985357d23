// The frame pipeline's hot paths at the machine's geometry (height 224,
// 22 bands): the per-line callback with frame publication, and one exchange
// cycle's transfer through pipes against a memcpy of the same bytes.
#include "pipeline/fifo_io.h"
#include "pipeline/spectral_frames.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int height = 224;
constexpr int bands = 22;
constexpr size_t spectral_bytes = size_t(bands) << 20;
constexpr size_t rgb_bytes = size_t(1024) * 4096 * 3;
constexpr size_t mask_bytes = size_t(1) << 20;

std::vector<int> band_list()
{
    std::vector<int> v;
    for (int i = 0; i < bands; ++i)
        v.push_back(10 * i);
    return v;
}

void BM_line_callback(benchmark::State& state)
{
    SpectralFrames frames(height, band_list(), 4);
    std::vector<uint16_t> line(size_t(height) * 1024);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = uint16_t((i * 7919) & 4095);
    int lines = 0;
    for (auto _ : state) {
        if (frames.process_line(reinterpret_cast<const uint8_t*>(line.data()), 20, 60, 100)) {
            PublishedFrame f;
            while (frames.ring().take(f))
                frames.ring().release(f);
        }
        ++lines;
    }
    state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_line_callback)->UseRealTime();

// A classifier that answers at once: reads both frames whole, writes both masks.
struct Peer {
    int img[2], rgb[2], mask[2];
    std::thread thread;
    std::atomic<bool> stop{false};

    Peer(int pipe_bytes, bool nonblocking_writer)
    {
        ::pipe2(img, O_CLOEXEC);
        ::pipe2(rgb, O_CLOEXEC);
        ::pipe2(mask, O_CLOEXEC);
        if (pipe_bytes) {
            grow_pipe(img[1], pipe_bytes);
            grow_pipe(rgb[1], pipe_bytes);
            grow_pipe(mask[1], pipe_bytes);
        }
        if (nonblocking_writer) {
            ::fcntl(img[1], F_SETFL, O_NONBLOCK);
            ::fcntl(rgb[1], F_SETFL, O_NONBLOCK);
        }
        thread = std::thread([this] {
            std::vector<char> spectral(spectral_bytes), frame(rgb_bytes), answer(2 * mask_bytes, 0);
            for (;;) {
                if (!read_all(img[0], spectral.data(), spectral_bytes) || !read_all(rgb[0], frame.data(), rgb_bytes))
                    return;
                write_all(mask[1], answer.data(), answer.size());
            }
        });
    }
    ~Peer()
    {
        ::close(img[1]);
        ::close(rgb[1]);
        thread.join();
        for (int fd : {img[0], rgb[0], mask[0], mask[1]})
            ::close(fd);
    }
    static bool read_all(int fd, char* p, size_t n)
    {
        while (n) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static void write_all(int fd, const char* p, size_t n)
    {
        while (n) {
            ssize_t w = ::write(fd, p, n);
            if (w <= 0)
                return;
            p += w;
            n -= size_t(w);
        }
    }
};

struct Frames {
    std::vector<char> spectral = std::vector<char>(spectral_bytes, 1);
    std::vector<char> rgb = std::vector<char>(rgb_bytes, 2);
    std::vector<char> masks = std::vector<char>(2 * mask_bytes);
};

void report(benchmark::State& state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(spectral_bytes + rgb_bytes + 2 * mask_bytes));
    state.counters["pairs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_cycle_memcpy(benchmark::State& state)
{
    Frames f;
    std::vector<char> out_spectral(spectral_bytes), out_rgb(rgb_bytes), masks_in(2 * mask_bytes, 0);
    for (auto _ : state) {
        std::memcpy(out_spectral.data(), f.spectral.data(), spectral_bytes);
        std::memcpy(out_rgb.data(), f.rgb.data(), rgb_bytes);
        std::memcpy(f.masks.data(), masks_in.data(), masks_in.size());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_cycle_memcpy)->UseRealTime();

void BM_cycle_plain_write_default_pipes(benchmark::State& state)
{
    Frames f;
    Peer peer(0, false);
    for (auto _ : state) {
        Peer::write_all(peer.img[1], f.spectral.data(), spectral_bytes);
        Peer::write_all(peer.rgb[1], f.rgb.data(), rgb_bytes);
        Peer::read_all(peer.mask[0], f.masks.data(), f.masks.size());
    }
    report(state);
}
BENCHMARK(BM_cycle_plain_write_default_pipes)->UseRealTime();

void BM_cycle_exchange(benchmark::State& state)
{
    Frames f;
    Peer peer(1 << 20, true);
    std::atomic<bool> stop{false};
    for (auto _ : state) {
        splice_fully(peer.img[1], f.spectral.data(), spectral_bytes, stop, 10000);
        splice_fully(peer.rgb[1], f.rgb.data(), rgb_bytes, stop, 10000);
        Peer::read_all(peer.mask[0], f.masks.data(), f.masks.size());
    }
    report(state);
}
BENCHMARK(BM_cycle_exchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
