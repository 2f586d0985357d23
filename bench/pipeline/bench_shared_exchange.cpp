// The shared-memory exchange of one frame pair against its floor: the
// classifier stand-in (classifier_sim --mode instant --shared-frames) told
// each pair by its notice, answering with its note once both masks are in
// the mask file, the masks copied out as the program does; the floor is a
// memcpy of the same bytes (both frames to the classifier, both masks
// back), which is what the pipes cost at best. At V = 22 and V = 224.
//   bench_shared_exchange [--benchmark_filter=...]

#include "ratio_reporter.h"

#include "pipeline/fifo_io.h"
#include "pipeline/shared_exchange.h"
#include "pipeline/shared_frames.h"
#include "settings/plant.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr size_t rgb_bytes = size_t(1024) * 4096 * 3;
constexpr size_t mask_bytes = size_t(1) << 20;
constexpr int slots = 4;

size_t spectral_bytes(int64_t bands)
{
    return size_t(bands) << 20;
}

// The program's side: its rings' memory in shared files, the pipes in a
// directory of their own, the classifier linked and switched to shared frames.
struct Link {
    explicit Link(int bands) : spectral(nullptr), rgb(nullptr)
    {
        shared_frames_dir = "/dev/shm";
        char dir_template[] = "/tmp/bench_shared.XXXXXX";
        if (!::mkdtemp(dir_template)) {
            error = "no directory for the pipes";
            return;
        }
        dir = dir_template;
        plant.put_pipes_in(dir);
        for (const std::string* p : {&plant.img_fifo, &plant.rgb_fifo, &plant.mask_fifo, &plant.mask_rgb_fifo})
            ensure_fifo(*p);
        spectral = std::make_unique<SharedArea>(shared_frames_dir, slots * spectral_bytes(bands), 0640);
        rgb = std::make_unique<SharedArea>(shared_frames_dir, slots * rgb_bytes, 0640);
        if (!spectral->ok() || !rgb->ok()) {
            error = "no shared memory: " + spectral->error() + rgb->error();
            return;
        }
        const std::string bands_text = std::to_string(bands);
        std::vector<const char*> argv{CLASSIFIER_SIM, "--img", plant.img_fifo.c_str(), "--rgb", plant.rgb_fifo.c_str(),
                                      "--mask", plant.mask_fifo.c_str(), "--mask-rgb", plant.mask_rgb_fifo.c_str(),
                                      "--bands", bands_text.c_str(), "--mode", "instant", "--once", "--shared-frames",
                                      nullptr};
        if (posix_spawn(&pid, CLASSIFIER_SIM, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
            pid = -1;
            error = "cannot start " CLASSIFIER_SIM;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((img_fd = try_open_fifo_writer(plant.img_fifo)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (img_fd >= 0 && (rgb_fd = try_open_fifo_writer(plant.rgb_fifo)) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (img_fd < 0 || rgb_fd < 0 || write_fully(img_fd, "8", 1, stop, 5000) != IoResult::done ||
            write_fully(rgb_fd, "8", 1, stop, 5000) != IoResult::done) {
            error = "the classifier did not link";
            return;
        }
        while (!exchange.active() && std::chrono::steady_clock::now() < deadline) {
            exchange.poll(true, true, 1, img_fd, spectral.get(), rgb.get(), stop);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!exchange.active())
            error = "the classifier did not ask for shared frames";
    }
    ~Link()
    {
        for (int fd : {img_fd, rgb_fd})
            if (fd >= 0)
                ::close(fd);
        if (pid > 0) {
            int status = 0;
            for (int i = 0; i < 5000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        for (const std::string* p : {&plant.img_fifo, &plant.rgb_fifo, &plant.mask_fifo, &plant.mask_rgb_fifo})
            ::unlink(p->c_str());
        if (!dir.empty())
            ::rmdir(dir.c_str());
        shared_frames_dir.clear();
    }

    // One pair: notice, note, masks out. Empty when it went as it should.
    std::string pair(uint64_t seq, size_t bands_bytes, uint8_t* masks_out)
    {
        const int slot = int(seq % slots);
        std::string why;
        const std::string notice =
            exchange.pair_notice(seq, spectral->base() + slot * bands_bytes, bands_bytes,
                                 rgb->base() + slot * rgb_bytes, rgb_bytes, why);
        if (notice.empty() || write_fully(img_fd, notice.data(), notice.size(), stop, 5000) != IoResult::done)
            return "the notice did not go: " + why;
        int fd = open_fifo_reader(plant.mask_fifo);
        char note[shared_note_max + 1];
        size_t got = 0;
        read_until(fd, note, sizeof note, got, stop, 5000, img_fd);
        ::close(fd);
        auto done = parse_done_note(std::string(note, got));
        if (!done || *done != seq)
            return "no note for pair " + std::to_string(seq);
        std::memcpy(masks_out, exchange.masks(), 2 * mask_bytes);
        return {};
    }

    std::string error, dir;
    std::unique_ptr<SharedArea> spectral, rgb;
    SharedExchange exchange;
    pid_t pid = -1;
    int img_fd = -1, rgb_fd = -1;
    std::atomic<bool> stop{false};
};

void report(benchmark::State& state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(spectral_bytes(state.range(0)) + rgb_bytes + 2 * mask_bytes));
}

void BM_shared_exchange(benchmark::State& state)
{
    Link link(int(state.range(0)));
    if (!link.error.empty()) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    std::vector<uint8_t> masks(2 * mask_bytes);
    uint64_t seq = 0;
    for (auto _ : state) {
        const std::string why = link.pair(++seq, spectral_bytes(state.range(0)), masks.data());
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            break;
        }
    }
    report(state);
}
BENCHMARK(BM_shared_exchange)->Arg(22)->Arg(224)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both frames into the classifier's buffers, both masks into the program's.
void BM_shared_floor_memcpy(benchmark::State& state)
{
    const size_t sb = spectral_bytes(state.range(0));
    std::vector<uint8_t> frames(sb + rgb_bytes, 0x3f), peer(sb + rgb_bytes), answer(2 * mask_bytes), masks(2 * mask_bytes);
    for (auto _ : state) {
        std::memcpy(peer.data(), frames.data(), frames.size());
        std::memcpy(masks.data(), answer.data(), answer.size());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_shared_floor_memcpy)->Arg(22)->Arg(224)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    ignore_sigpipe();
    const std::vector<RatioPair> pairs{
        {"shared exchange / memcpy, V=22", "BM_shared_exchange/22/real_time", "BM_shared_floor_memcpy/22/real_time"},
        {"shared exchange / memcpy, V=224", "BM_shared_exchange/224/real_time",
         "BM_shared_floor_memcpy/224/real_time"},
    };
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(pairs, isatty(STDOUT_FILENO) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
