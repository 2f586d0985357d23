// The frame pipeline's hot paths at the machine's geometry (height 224,
// 22 bands):
// - the per-line callback with frame publication, fed from a ring of raw
//   lines whose rows it reads are twice the last-level cache, so every line
//   comes from memory as a camera buffer does;
// - one exchange cycle on the plant's path: the simulated classifier as a
//   process of its own (it answers at once), the four named pipes, the frame
//   pipes opened once and grown to the program's size, the two mask pipes
//   opened, grown, read and closed per pair as the program does. The frames
//   rotate over as many slots as the program's rings, which together are
//   larger than the last-level cache. Against the zero-copy path: plain
//   write() through pipes of the same size, plain write() through default
//   pipes, and a memcpy of the same bytes into the classifier's buffers;
// - the same cycle with the spectral frame streamed while it is filled, as
//   the program sends the next place's: only what is left at its last line
//   is timed (its last piece, the RGB frame, the masks), against a memcpy of
//   those bytes.
#include "cache_size.h"
#include "ratio_reporter.h"

#include "pipeline/fifo_io.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/spectral_frames.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int height = 224;
constexpr int bands = 22;
constexpr size_t spectral_bytes = size_t(bands) << 20;
constexpr size_t rgb_bytes = size_t(1024) * 4096 * 3;
constexpr size_t mask_bytes = size_t(1) << 20;
constexpr size_t raw_line_bytes = size_t(height) * 1024 * sizeof(uint16_t);
// As the program sizes its pipes.
constexpr int frame_pipe_bytes = 1 << 20;
constexpr int mask_pipe_bytes = int(mask_bytes);
constexpr int io_timeout_ms = 10000;
// As the program streams a frame: in pieces of 8 lines.
constexpr size_t stream_piece_bytes = spectral_bytes / 256 * 8;

// Empty when `result` is done, else the step, how it ended and how far it got,
// so a failed run says where the exchange stopped.
std::string failure(const char* step, size_t got, IoResult result)
{
    static const char* const names[] = {"done", "the classifier went away", "stopped", "timed out", "failed"};
    if (result == IoResult::done)
        return {};
    std::string why = std::string(step) + ": " + names[int(result)];
    if (got)
        why += " after " + std::to_string(got) + " bytes";
    if (result == IoResult::failed)
        why += std::string(" (") + std::strerror(errno) + ")";
    return why;
}

std::vector<int> band_list()
{
    std::vector<int> v;
    for (int i = 0; i < bands; ++i)
        v.push_back(10 * i);
    return v;
}

void BM_line_callback(benchmark::State& state)
{
    SpectralFrames frames(height, band_list(), spectral_frame_slots);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dark(80.0f, 300.0f), bright(2500.0f, 4000.0f);
    std::vector<float> black(size_t(height) * 1024), white(black.size());
    for (size_t i = 0; i < black.size(); ++i) {
        black[i] = dark(rng);
        white[i] = bright(rng);
    }
    frames.set_references(make_reference_set(height, black.data(), white.data()));

    // The callback reads only the selected and the three display rows of a
    // line: what it touches of the ring is twice the last-level cache.
    const size_t touched_per_line = size_t(bands + 3) * 1024 * sizeof(uint16_t);
    const size_t ring_lines = 2 * last_level_cache_bytes() / touched_per_line + 1;
    std::vector<uint16_t> ring(ring_lines * raw_line_bytes / sizeof(uint16_t));
    uint32_t x = 0x9e3779b9u;  // xorshift: fast enough for half a GiB
    for (auto& s : ring) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = uint16_t(x & 4095);
    }

    size_t n = 0;
    for (auto _ : state) {
        const auto* line = reinterpret_cast<const uint8_t*>(ring.data()) + (n++ % ring_lines) * raw_line_bytes;
        if (frames.process_line(line, 20, 60, 100)) {
            PublishedFrame f;
            while (frames.ring().take(f))
                frames.ring().release(f);
        }
    }
    state.counters["lines/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ring MiB"] = double(ring.size() * sizeof(uint16_t)) / double(1 << 20);
}
BENCHMARK(BM_line_callback)->UseRealTime();

using Slot = std::unique_ptr<uint8_t[]>;

Slot filled_slot(size_t bytes, uint8_t value)
{
    Slot slot(new uint8_t[bytes]);
    std::memset(slot.get(), value, bytes);
    return slot;
}

// The frames of the program's two rings, written once; no byte of them is
// a digit, so the classifier never takes one for a threshold text.
struct Frames {
    std::vector<Slot> spectral, rgb;
    Frames()
    {
        for (int k = 0; k < spectral_frame_slots; ++k)
            spectral.push_back(filled_slot(spectral_bytes, 0x3f));
        for (int k = 0; k < rgb_frame_slots; ++k)
            rgb.push_back(filled_slot(rgb_bytes, 0x80));
    }
    const uint8_t* spectral_slot(size_t n) const { return spectral[n % spectral.size()].get(); }
    const uint8_t* rgb_slot(size_t n) const { return rgb[n % rgb.size()].get(); }
};

// The classifier process on four named pipes of a directory of its own.
class Classifier {
public:
    explicit Classifier(bool grow_frame_pipes)
    {
        char dir_template[] = "/tmp/bench_exchange.XXXXXX";
        if (!::mkdtemp(dir_template)) {
            error = std::string("no directory for the pipes: ") + std::strerror(errno);
            return;
        }
        dir = dir_template;
        img = dir + "/img.fifo", rgb = dir + "/rgb.fifo", mask = dir + "/mask.fifo",
        mask_rgb = dir + "/mask_rgb.fifo";
        for (const std::string* path : {&img, &rgb, &mask, &mask_rgb})
            if (ensure_fifo(*path) != FifoCheck::created) {
                error = "cannot make " + *path;
                return;
            }
        const std::string bands_text = std::to_string(bands);
        std::vector<const char*> argv{CLASSIFIER_SIM, "--img",   img.c_str(),        "--rgb",
                                      rgb.c_str(),    "--mask",  mask.c_str(),       "--mask-rgb",
                                      mask_rgb.c_str(), "--bands", bands_text.c_str(), "--mode",
                                      "instant",      "--once",  nullptr};
        if (posix_spawn(&pid, CLASSIFIER_SIM, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
            pid = -1;
            error = "cannot start " CLASSIFIER_SIM;
            return;
        }
        // The classifier opens the frame pipes for reading; the program's
        // writer opens only once it is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((img_fd = try_open_fifo_writer(img)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (img_fd >= 0 && (rgb_fd = try_open_fifo_writer(rgb)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (img_fd < 0 || rgb_fd < 0) {
            error = "the classifier did not open its frame pipes";
            return;
        }
        if (grow_frame_pipes) {
            grow_pipe(img_fd, frame_pipe_bytes);
            grow_pipe(rgb_fd, frame_pipe_bytes);
        }
        pipe_size = ::fcntl(img_fd, F_GETPIPE_SZ);
    }

    ~Classifier()
    {
        // Closing the frame pipes ends it (--once); a hung one is killed.
        for (int fd : {img_fd, rgb_fd})
            if (fd >= 0)
                ::close(fd);
        if (pid > 0) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "bench_pipeline: the classifier did not end; killed\n");
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        for (const std::string* path : {&img, &rgb, &mask, &mask_rgb})
            if (!path->empty())
                ::unlink(path->c_str());
        if (!dir.empty())
            ::rmdir(dir.c_str());
    }

    // Both mask pipes opened at once and grown, read spectral first, closed
    // again: the program's way per pair.
    // Empty when both masks came, else what went wrong.
    std::string read_masks(uint8_t* spectral, uint8_t* rgb_mask)
    {
        int spectral_fd = open_fifo_reader(mask);
        int rgb_mask_fd = spectral_fd >= 0 ? open_fifo_reader(mask_rgb) : -1;
        std::string why = spectral_fd < 0 || rgb_mask_fd < 0 ? "a mask pipe did not open" : "";
        if (why.empty()) {
            grow_pipe(spectral_fd, mask_pipe_bytes);
            grow_pipe(rgb_mask_fd, mask_pipe_bytes);
            size_t got = 0;
            why = failure("spectral mask", got,
                          read_until(spectral_fd, spectral, mask_bytes, got, stop, io_timeout_ms, img_fd));
            if (why.empty())
                why = failure("RGB mask", got,
                              read_until(rgb_mask_fd, rgb_mask, mask_bytes, got, stop, io_timeout_ms, img_fd));
        }
        if (spectral_fd >= 0)
            ::close(spectral_fd);
        if (rgb_mask_fd >= 0)
            ::close(rgb_mask_fd);
        return why;
    }

    std::string error;
    std::string dir, img, rgb, mask, mask_rgb;
    pid_t pid = -1;
    int img_fd = -1, rgb_fd = -1;
    int pipe_size = 0;
    std::atomic<bool> stop{false};
};

void report(benchmark::State& state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(spectral_bytes + rgb_bytes + 2 * mask_bytes));
    state.counters["pairs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same bytes copied once each: both frames into the classifier's
// buffers, both masks into the program's.
void BM_cycle_memcpy(benchmark::State& state)
{
    Frames f;
    std::vector<uint8_t> peer_spectral(spectral_bytes, 0), peer_rgb(rgb_bytes, 0);
    std::vector<uint8_t> answer(2 * mask_bytes, 0), masks(2 * mask_bytes, 0);
    using Clock = std::chrono::steady_clock;
    Clock::duration frames_time{}, masks_time{};
    size_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::memcpy(peer_spectral.data(), f.spectral_slot(n), spectral_bytes);
        std::memcpy(peer_rgb.data(), f.rgb_slot(n), rgb_bytes);
        benchmark::ClobberMemory();
        const auto frames_done = Clock::now();
        std::memcpy(masks.data(), answer.data(), answer.size());
        benchmark::ClobberMemory();
        frames_time += frames_done - start;
        masks_time += Clock::now() - frames_done;
        ++n;
    }
    report(state);
    const double pairs = n ? double(n) : 1.0;
    state.counters["frames ms"] = std::chrono::duration<double, std::milli>(frames_time).count() / pairs;
    state.counters["masks ms"] = std::chrono::duration<double, std::milli>(masks_time).count() / pairs;
}
BENCHMARK(BM_cycle_memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of a streamed pair's tail: its bytes copied once each.
void BM_tail_memcpy(benchmark::State& state)
{
    Frames f;
    std::vector<uint8_t> peer_spectral(spectral_bytes, 0), peer_rgb(rgb_bytes, 0);
    std::vector<uint8_t> answer(2 * mask_bytes, 0), masks(2 * mask_bytes, 0);
    const size_t from = spectral_bytes - stream_piece_bytes;
    size_t n = 0;
    for (auto _ : state) {
        std::memcpy(peer_spectral.data() + from, f.spectral_slot(n) + from, stream_piece_bytes);
        std::memcpy(peer_rgb.data(), f.rgb_slot(n), rgb_bytes);
        std::memcpy(masks.data(), answer.data(), answer.size());
        benchmark::ClobberMemory();
        ++n;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream_piece_bytes + rgb_bytes + 2 * mask_bytes));
}
BENCHMARK(BM_tail_memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

enum class Send { splice, write, streamed };

void cycles(benchmark::State& state, Send send, bool grow_frame_pipes)
{
    Frames f;
    std::vector<uint8_t> mask(mask_bytes), mask_rgb(mask_bytes);
    Classifier peer(grow_frame_pipes);
    if (!peer.error.empty()) {
        state.SkipWithError(peer.error.c_str());
        return;
    }
    auto push = [&](int fd, const uint8_t* data, size_t bytes) {
        return send == Send::write ? write_fully(fd, data, bytes, peer.stop, io_timeout_ms)
                                   : splice_fully(fd, data, bytes, peer.stop, io_timeout_ms);
    };
    using Clock = std::chrono::steady_clock;
    Clock::duration frames_time{}, masks_time{};
    size_t n = 0;
    for (auto _ : state) {
        size_t spectral_from = 0;
        std::string why;
        if (send == Send::streamed) {
            // Sent while filled, copied in pieces; the frame's last piece
            // comes with its last line.
            state.PauseTiming();
            for (; why.empty() && spectral_from + stream_piece_bytes < spectral_bytes;
                 spectral_from += stream_piece_bytes)
                why = failure("spectral piece", spectral_from,
                              write_fully(peer.img_fd, f.spectral_slot(n) + spectral_from, stream_piece_bytes,
                                          peer.stop, io_timeout_ms));
            state.ResumeTiming();
        }
        const auto start = Clock::now();
        if (why.empty())
            why = failure("spectral frame", spectral_from,
                          send == Send::streamed
                              ? write_fully(peer.img_fd, f.spectral_slot(n) + spectral_from,
                                            spectral_bytes - spectral_from, peer.stop, io_timeout_ms)
                              : push(peer.img_fd, f.spectral_slot(n), spectral_bytes));
        if (why.empty())
            why = failure("RGB frame", 0, push(peer.rgb_fd, f.rgb_slot(n), rgb_bytes));
        const auto frames_done = Clock::now();
        if (why.empty())
            why = peer.read_masks(mask.data(), mask_rgb.data());
        if (!why.empty()) {
            why = "the exchange with the classifier failed at pair " + std::to_string(n) + ": " + why;
            state.SkipWithError(why.c_str());
            break;
        }
        frames_time += frames_done - start;
        masks_time += Clock::now() - frames_done;
        ++n;
    }
    report(state);
    state.counters["pipe KiB"] = peer.pipe_size / 1024;
    // Mean per pair: until both frames are in the pipes, then until both masks are read.
    const double pairs = n ? double(n) : 1.0;
    state.counters["frames ms"] = std::chrono::duration<double, std::milli>(frames_time).count() / pairs;
    state.counters["masks ms"] = std::chrono::duration<double, std::milli>(masks_time).count() / pairs;
}

void BM_cycle_exchange(benchmark::State& state)
{
    cycles(state, Send::splice, true);
}
BENCHMARK(BM_cycle_exchange)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cycle_plain_write(benchmark::State& state)
{
    cycles(state, Send::write, true);
}
BENCHMARK(BM_cycle_plain_write)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cycle_plain_write_default_pipes(benchmark::State& state)
{
    cycles(state, Send::write, false);
}
BENCHMARK(BM_cycle_plain_write_default_pipes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_cycle_streamed_tail(benchmark::State& state)
{
    cycles(state, Send::streamed, true);
}
BENCHMARK(BM_cycle_streamed_tail)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    ignore_sigpipe();
    const std::vector<RatioPair> pairs{
        {"exchange (vmsplice, 1 MiB pipes) / memcpy", "BM_cycle_exchange/real_time", "BM_cycle_memcpy/real_time"},
        {"plain write (1 MiB pipes) / exchange", "BM_cycle_plain_write/real_time", "BM_cycle_exchange/real_time"},
        {"plain write (default pipes) / exchange", "BM_cycle_plain_write_default_pipes/real_time",
         "BM_cycle_exchange/real_time"},
        {"streamed: what is left at the last line / its memcpy", "BM_cycle_streamed_tail/real_time",
         "BM_tail_memcpy/real_time"},
        {"streamed: what is left at the last line / whole exchange", "BM_cycle_streamed_tail/real_time",
         "BM_cycle_exchange/real_time"},
    };
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(pairs, isatty(STDOUT_FILENO) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
