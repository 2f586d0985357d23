// Per-line reflectance as the capture thread runs it: a fresh raw line from a
// ring larger than the last-level cache, written to the next line slot of a
// frame ring also larger than it.
//   opencv          the formula with OpenCV temporaries, then copied into the slot
//   opencv_no_mmap_trim  the same with glibc's mmap and trim thresholds both
//                   raised to 64 MiB. At height 32 each temporary is exactly
//                   128 KiB, the default mmap threshold: glibc's dynamic
//                   threshold then leaves the trim threshold so low that the
//                   freed temporaries go back to the system every line and
//                   come back as fresh zeroed pages. Raising the mmap
//                   threshold alone fixes the threshold and keeps the trim at
//                   128 KiB, which is worse at every height. Registered last,
//                   as the setting stays for the rest of the process.
//   opencv_kept     the same steps into matrices kept from line to line, so no
//                   allocation per line (what OpenCV can do at best)
//   floor           one pass that reads every byte the kernel reads and writes
//                   every byte it writes, with no arithmetic (the memory floor)
//   correct_line    our kernel on the full line, straight into the slot
//   selected22_*    the same for the V = 22 selected bands only, into a
//                   selected-band frame: correct_selected_bands, its one-pass
//                   floor over those rows, and the OpenCV formula on those rows

#include "kernels_bench.h"

#include "pipeline/reflectance.h"

#include "cache_size.h"

#include <opencv2/core.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int frame_lines = 256;
constexpr int selected_count = 22;
// What a run touches of its rings is twice the last-level cache, so every
// raw line comes from memory and every slot written is out of the cache, as a
// camera buffer and a frame slot are. The selected-band runs touch only V rows
// of each raw line, so the raw ring grows by height / V for them (at most
// 1 GiB).
const size_t cold_bytes = 2 * last_level_cache_bytes();
constexpr size_t max_ring_bytes = size_t(1) << 30;

size_t ring_lines(size_t touched_bytes_per_line, size_t floor_lines)
{
    return std::max(floor_lines, (cold_bytes + touched_bytes_per_line - 1) / touched_bytes_per_line);
}

struct LineSetup {
    int height;
    size_t line_size;
    std::vector<float> black, white, epsilon, denom;
    std::vector<uint16_t> raw_ring;
    size_t raw_lines;
    size_t frame_slots, selected_slots;
    std::vector<float> frame;           // frame_slots slots of line_size
    std::vector<float> selected_frame;  // selected_slots slots of selected_count rows
    std::vector<int> valid;
    bool identical = false;
    // The next line of the rings, kept from run to run: Google Benchmark
    // repeats a run with more iterations, which must not find its lines in
    // the cache from the try before.
    size_t next = 0;

    explicit LineSetup(int h)
        : height(h), line_size(size_t(h) * spectral_samples), black(line_size), white(line_size),
          epsilon(line_size, 1e-8f), denom(line_size)
    {
        std::mt19937 rng(h);
        std::uniform_real_distribution<float> dark(80.0f, 300.0f), bright(2500.0f, 4000.0f);
        for (size_t i = 0; i < line_size; ++i) {
            black[i] = dark(rng);
            white[i] = bright(rng);
        }
        make_denominator(white.data(), black.data(), epsilon.data(), line_size, denom.data());

        const size_t row_bytes = spectral_samples * sizeof(uint16_t);
        raw_lines = ring_lines(size_t(std::min(h, selected_count)) * row_bytes, 2);
        raw_lines = std::min(raw_lines, std::max<size_t>(2, max_ring_bytes / (line_size * sizeof(uint16_t))));
        raw_ring.resize(raw_lines * line_size);
        uint32_t state = 0x9e3779b9u + uint32_t(h);  // xorshift: fast enough for a GiB
        for (auto& s : raw_ring) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            s = static_cast<uint16_t>(state & 4095);
        }
        // As many slots as the frame ring has lines at least, and cold.
        frame_slots = ring_lines(line_size * sizeof(float), frame_lines);
        selected_slots = ring_lines(size_t(selected_count) * spectral_samples * sizeof(float), frame_lines);
        frame.assign(line_size * frame_slots, 0.0f);
        selected_frame.assign(size_t(selected_count) * spectral_samples * selected_slots, 0.0f);
        for (int j = 0; j < selected_count; ++j)
            valid.push_back(j * h / selected_count);
        identical = check_identical();
    }

    const uint16_t* raw(size_t n) const { return raw_ring.data() + (n % raw_lines) * line_size; }
    float* slot(size_t n) { return frame.data() + (n % frame_slots) * line_size; }
    float* selected_slot(size_t n)
    {
        return selected_frame.data() + (n % selected_slots) * selected_count * spectral_samples;
    }

    void opencv_line(size_t n)
    {
        const cv::Mat raw_mat(height, spectral_samples, CV_16U, const_cast<uint16_t*>(raw(n)));
        const cv::Mat b(height, spectral_samples, CV_32F, black.data());
        const cv::Mat w(height, spectral_samples, CV_32F, white.data());
        const cv::Mat e(height, spectral_samples, CV_32F, epsilon.data());
        cv::Mat line;
        raw_mat.convertTo(line, CV_32F);
        const cv::Mat reflectance = (line - b) / ((w - b) + e);
        std::memcpy(slot(n), reflectance.data, line_size * sizeof(float));
    }

    // The formula on the selected rows alone, row by row, each copied into
    // its row of the selected-band slot.
    void opencv_selected_line(size_t n)
    {
        float* out = selected_slot(n);
        const uint16_t* line = raw(n);
        for (int j = 0; j < selected_count; ++j) {
            const size_t band = size_t(valid[j]) * spectral_samples;
            const cv::Mat raw_row(1, spectral_samples, CV_16U, const_cast<uint16_t*>(line + band));
            const cv::Mat b(1, spectral_samples, CV_32F, black.data() + band);
            const cv::Mat w(1, spectral_samples, CV_32F, white.data() + band);
            const cv::Mat e(1, spectral_samples, CV_32F, epsilon.data() + band);
            cv::Mat row;
            raw_row.convertTo(row, CV_32F);
            const cv::Mat reflectance = (row - b) / ((w - b) + e);
            std::memcpy(out + size_t(j) * spectral_samples, reflectance.data, spectral_samples * sizeof(float));
        }
    }

    // Matrices of opencv_kept_line, allocated on first use.
    cv::Mat kept_line, kept_numerator, kept_range, kept_denom, kept_out;

    void opencv_kept_line(size_t n)
    {
        const cv::Mat raw_mat(height, spectral_samples, CV_16U, const_cast<uint16_t*>(raw(n)));
        const cv::Mat b(height, spectral_samples, CV_32F, black.data());
        const cv::Mat w(height, spectral_samples, CV_32F, white.data());
        const cv::Mat e(height, spectral_samples, CV_32F, epsilon.data());
        cv::Mat out(height, spectral_samples, CV_32F, slot(n));
        raw_mat.convertTo(kept_line, CV_32F);
        cv::subtract(kept_line, b, kept_numerator);
        cv::subtract(w, b, kept_range);
        cv::add(kept_range, e, kept_denom);
        cv::divide(kept_numerator, kept_denom, out);
    }

    // Both kernels against the OpenCV formula, on one line.
    bool check_identical()
    {
        opencv_line(0);
        const std::vector<float> expected(slot(0), slot(0) + line_size);
        correct_line(raw(0), black.data(), denom.data(), line_size, slot(0));
        if (std::memcmp(expected.data(), slot(0), line_size * sizeof(float)) != 0)
            return false;
        correct_selected_bands(raw(0), height, valid.data(), selected_count, black.data(),
                               denom.data(), selected_slot(0));
        for (int j = 0; j < selected_count; ++j)
            if (std::memcmp(expected.data() + size_t(valid[j]) * spectral_samples,
                            selected_slot(0) + size_t(j) * spectral_samples,
                            spectral_samples * sizeof(float)) != 0)
                return false;
        opencv_selected_line(0);
        for (int j = 0; j < selected_count; ++j)
            if (std::memcmp(expected.data() + size_t(valid[j]) * spectral_samples,
                            selected_slot(0) + size_t(j) * spectral_samples,
                            spectral_samples * sizeof(float)) != 0)
                return false;
        return true;
    }
};

// One setup at a time: the benchmarks of a height run together.
LineSetup& setup_for(int height)
{
    static std::unique_ptr<LineSetup> setup;
    if (!setup || setup->height != height) {
        setup.reset();
        setup = std::make_unique<LineSetup>(height);
    }
    return *setup;
}

// The kernel's memory traffic and nothing else: one pass that loads raw,
// black and denom and stores one word per sample, combined by exclusive or so
// the loads cannot be dropped. Same block shape as the kernel, so GCC
// vectorises it the same way; the words are read as integers in place.
using Word = uint32_t __attribute__((may_alias));

void one_pass_floor(const uint16_t* __restrict raw, const float* __restrict black,
                    const float* __restrict denom, size_t n, float* __restrict out)
{
    const Word* __restrict b = reinterpret_cast<const Word*>(black);
    const Word* __restrict d = reinterpret_cast<const Word*>(denom);
    Word* __restrict o = reinterpret_cast<Word*>(out);
    constexpr size_t block = 16;
    size_t i = 0;
    for (; i + block <= n; i += block)
        for (size_t k = 0; k < block; ++k)
            o[i + k] = uint32_t(raw[i + k]) ^ b[i + k] ^ d[i + k];
    for (; i < n; ++i)
        o[i] = uint32_t(raw[i]) ^ b[i] ^ d[i];
}

// Bytes a kernel moves for rows of the line: raw, black and denom read, out written.
size_t traffic(size_t elements)
{
    return elements * (sizeof(uint16_t) + 3 * sizeof(float));
}

void finish(benchmark::State& state, size_t elements)
{
    state.SetItemsProcessed(state.iterations());  // lines
    state.SetBytesProcessed(state.iterations() * int64_t(traffic(elements)));
}

void line_opencv(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t& n = s.next;
    for (auto _ : state) {
        s.opencv_line(n++);
        benchmark::ClobberMemory();
    }
    finish(state, s.line_size);
}

// glibc keeps no dynamic threshold once it is set, so this runs after every
// benchmark that should see the default allocator.
void line_opencv_no_mmap_trim(benchmark::State& state)
{
    static const bool raised = mallopt(M_MMAP_THRESHOLD, 64 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 64 << 20) == 1;
    if (!raised) {
        state.SkipWithError("mallopt refused the thresholds");
        return;
    }
    line_opencv(state);
}

void selected_opencv(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t& n = s.next;
    for (auto _ : state) {
        s.opencv_selected_line(n++);
        benchmark::ClobberMemory();
    }
    finish(state, size_t(selected_count) * spectral_samples);
}

void line_opencv_kept(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t& n = s.next;
    for (auto _ : state) {
        s.opencv_kept_line(n++);
        benchmark::ClobberMemory();
    }
    finish(state, s.line_size);
}

void line_floor(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t& n = s.next;
    for (auto _ : state) {
        one_pass_floor(s.raw(n), s.black.data(), s.denom.data(), s.line_size, s.slot(n));
        ++n;
        benchmark::ClobberMemory();
    }
    finish(state, s.line_size);
}

void line_correct(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    if (!s.identical) {
        state.SkipWithError("correct_line is not bit-identical to the OpenCV formula");
        return;
    }
    size_t& n = s.next;
    for (auto _ : state) {
        correct_line(s.raw(n), s.black.data(), s.denom.data(), s.line_size, s.slot(n));
        ++n;
        benchmark::ClobberMemory();
    }
    finish(state, s.line_size);
}

void selected_floor(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t& n = s.next;
    for (auto _ : state) {
        float* out = s.selected_slot(n);
        const uint16_t* raw = s.raw(n);
        for (int j = 0; j < selected_count; ++j) {
            const size_t band = size_t(s.valid[j]) * spectral_samples;
            one_pass_floor(raw + band, s.black.data() + band, s.denom.data() + band, spectral_samples,
                           out + size_t(j) * spectral_samples);
        }
        ++n;
        benchmark::ClobberMemory();
    }
    finish(state, size_t(selected_count) * spectral_samples);
}

void selected_correct(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    if (!s.identical) {
        state.SkipWithError("correct_selected_bands is not bit-identical to the OpenCV formula");
        return;
    }
    size_t& n = s.next;
    for (auto _ : state) {
        correct_selected_bands(s.raw(n), s.height, s.valid.data(), selected_count, s.black.data(),
                               s.denom.data(), s.selected_slot(n));
        ++n;
        benchmark::ClobberMemory();
    }
    finish(state, size_t(selected_count) * spectral_samples);
}

}  // namespace

const int heights[] = {32, 128, 224};

void register_reflectance_benchmarks(std::vector<RatioPair>& pairs)
{
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } runs[] = {{"line_opencv", line_opencv},           {"line_opencv_kept", line_opencv_kept},
                {"line_floor", line_floor},             {"line_correct", line_correct},
                {"selected22_opencv", selected_opencv}, {"selected22_floor", selected_floor},
                {"selected22_correct", selected_correct}};
    const struct {
        const char* label;
        const char* numerator;
        const char* denominator;
    } ratios[] = {
        {"opencv / correct_line (full line, default malloc)", "line_opencv", "line_correct"},
        {"opencv / correct_line (full line, no mmap or trim)", "line_opencv_no_mmap_trim", "line_correct"},
        {"opencv_kept / correct_line (full line)", "line_opencv_kept", "line_correct"},
        {"correct_line / one-pass floor (full line)", "line_correct", "line_floor"},
        {"opencv / selected bands (the same 22 rows)", "selected22_opencv", "selected22_correct"},
        {"selected bands / one-pass floor (22 rows)", "selected22_correct", "selected22_floor"}};

    for (int height : heights) {
        for (const auto& run : runs)
            benchmark::RegisterBenchmark(run.name, run.run)
                ->Arg(height)
                ->Unit(benchmark::kMicrosecond);
        const std::string h = std::to_string(height);
        for (const auto& ratio : ratios)
            pairs.push_back({"height " + h + ": " + ratio.label,
                             std::string(ratio.numerator) + "/" + h,
                             std::string(ratio.denominator) + "/" + h});
    }
}

void register_allocator_benchmarks()
{
    for (int height : heights)
        benchmark::RegisterBenchmark("line_opencv_no_mmap_trim", line_opencv_no_mmap_trim)
            ->Arg(height)
            ->Unit(benchmark::kMicrosecond);
}
