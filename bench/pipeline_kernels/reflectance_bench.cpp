// Per-line reflectance as the capture thread runs it: a fresh raw line from a
// ring larger than the cache, written to the next line slot of a frame.
//   opencv       the formula with OpenCV temporaries, then copied into the slot
//   opencv_kept  the same steps into matrices kept from line to line, so no
//                allocation per line (what OpenCV can do at best)
//   floor        memcpy reading every byte the kernel reads, writing every byte
//                it writes (the bandwidth floor)
//   correct_line our kernel on the full line, straight into the slot
//   selected     correct_selected_bands for V = 22, into a selected-band frame

#include "kernels_bench.h"

#include "pipeline/reflectance.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int frame_lines = 256;
constexpr int selected_count = 22;
constexpr size_t raw_ring_bytes = size_t(64) << 20;

struct LineSetup {
    int height;
    size_t line_size;
    std::vector<float> black, white, epsilon, denom;
    std::vector<uint16_t> raw_ring;
    size_t raw_lines;
    std::vector<float> frame;           // frame_lines slots of line_size
    std::vector<float> selected_frame;  // frame_lines slots of selected_count rows
    std::vector<int> valid;
    bool identical = false;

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

        raw_lines = std::max<size_t>(2, raw_ring_bytes / (line_size * sizeof(uint16_t)));
        raw_ring.resize(raw_lines * line_size);
        std::uniform_int_distribution<int> sample(0, 4095);
        for (auto& s : raw_ring)
            s = static_cast<uint16_t>(sample(rng));
        frame.assign(line_size * frame_lines, 0.0f);
        selected_frame.assign(size_t(selected_count) * spectral_samples * frame_lines, 0.0f);
        for (int j = 0; j < selected_count; ++j)
            valid.push_back(j * h / selected_count);
        identical = check_identical();
    }

    const uint16_t* raw(size_t n) const { return raw_ring.data() + (n % raw_lines) * line_size; }
    float* slot(size_t n) { return frame.data() + (n % frame_lines) * line_size; }
    float* selected_slot(size_t n)
    {
        return selected_frame.data() + (n % frame_lines) * selected_count * spectral_samples;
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

// Reads bytes into a small scratch that stays in the first-level cache.
void read_through(const void* source, size_t bytes)
{
    alignas(64) static unsigned char scratch[8192];
    const auto* from = static_cast<const unsigned char*>(source);
    while (bytes > 0) {
        const size_t piece = std::min(bytes, sizeof scratch);
        std::memcpy(scratch, from, piece);
        benchmark::DoNotOptimize(scratch);
        from += piece;
        bytes -= piece;
    }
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
    size_t n = 0;
    for (auto _ : state) {
        s.opencv_line(n++);
        benchmark::ClobberMemory();
    }
    finish(state, s.line_size);
}

void line_opencv_kept(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t n = 0;
    for (auto _ : state) {
        s.opencv_kept_line(n++);
        benchmark::ClobberMemory();
    }
    finish(state, s.line_size);
}

void line_floor(benchmark::State& state)
{
    LineSetup& s = setup_for(int(state.range(0)));
    size_t n = 0;
    for (auto _ : state) {
        std::memcpy(s.slot(n), s.denom.data(), s.line_size * sizeof(float));
        read_through(s.raw(n), s.line_size * sizeof(uint16_t));
        read_through(s.black.data(), s.line_size * sizeof(float));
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
    size_t n = 0;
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
    size_t n = 0;
    for (auto _ : state) {
        float* out = s.selected_slot(n);
        const uint16_t* raw = s.raw(n);
        for (int j = 0; j < selected_count; ++j) {
            const size_t band = size_t(s.valid[j]) * spectral_samples;
            std::memcpy(out + size_t(j) * spectral_samples, s.denom.data() + band,
                        spectral_samples * sizeof(float));
            read_through(raw + band, spectral_samples * sizeof(uint16_t));
            read_through(s.black.data() + band, spectral_samples * sizeof(float));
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
    size_t n = 0;
    for (auto _ : state) {
        correct_selected_bands(s.raw(n), s.height, s.valid.data(), selected_count, s.black.data(),
                               s.denom.data(), s.selected_slot(n));
        ++n;
        benchmark::ClobberMemory();
    }
    finish(state, size_t(selected_count) * spectral_samples);
}

}  // namespace

void register_reflectance_benchmarks(std::vector<RatioPair>& pairs)
{
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } runs[] = {{"line_opencv", line_opencv},         {"line_opencv_kept", line_opencv_kept},
                {"line_floor", line_floor},           {"line_correct", line_correct},
                {"selected22_floor", selected_floor}, {"selected22_correct", selected_correct}};
    const struct {
        const char* label;
        const char* numerator;
        const char* denominator;
    } ratios[] = {
        {"opencv / correct_line (full line)", "line_opencv", "line_correct"},
        {"opencv_kept / correct_line (full line)", "line_opencv_kept", "line_correct"},
        {"correct_line / memcpy floor", "line_correct", "line_floor"},
        {"opencv / selected bands (V = 22)", "line_opencv", "selected22_correct"},
        {"selected bands / memcpy floor (V rows)", "selected22_correct", "selected22_floor"}};

    for (int height : {32, 128, 224}) {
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
