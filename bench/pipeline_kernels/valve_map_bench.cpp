// Valve map build for one frame pair: ValveMapBuilder against the same steps
// written as plain byte loops, over a few mask pairs in turn so the carries
// see changing frames; and the RGB half alone, what is left of the build
// once the last mask is in.

#include "kernels_bench.h"

#include "pipeline/valve_map.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The pairs are used in rotation, so pair 3 is followed by pair 0 and its carried rows land in a
// different frame.
constexpr int mask_pairs = 4;

// The reference that ValveMapBuilder has to match byte for byte. An instance keeps state between
// frames: padding that runs off the bottom of one frame is held per channel and marks the top rows
// of the next. Frames must therefore arrive in order, and a new sequence needs a new instance.
struct ByteLoopBuilder {
    int carry[valve_channels] = {};
    int carry_rgb[valve_channels] = {};
    Bytes cells = Bytes(valve_cells), cells_rgb = Bytes(valve_cells);
    Bytes padded = Bytes(valve_cells), padded_rgb = Bytes(valve_cells);

    // Any nonzero byte among four neighbours makes the cell exactly 1, the value pad() tests for.
    // The mask must hold 4 * valve_cells bytes.
    static void reduce(const uint8_t* mask, uint8_t* cells)
    {
        for (int p = 0; p < valve_cells; ++p)
            cells[p] = (mask[4 * p] | mask[4 * p + 1] | mask[4 * p + 2] | mask[4 * p + 3]) != 0;
    }

    static void pad(const uint8_t* cells, int p, int* carry_rows, uint8_t* padded)
    {
        std::memset(padded, 0, valve_cells);
        for (int c = 0; c < valve_channels; ++c) {
            // A carry is at most p - 1 rows and is not clipped here, so max_padding has to stay
            // small enough for those rows to fit in mask_rows.
            for (int r = 0; r < carry_rows[c]; ++r)
                padded[r * valve_channels + c] = 1;
            // Cleared before the scan, or a channel with no new marks would repeat the old carry
            // in every later frame.
            carry_rows[c] = 0;
        }
        for (int r = 0; r < mask_rows; ++r) {
            for (int c = 0; c < valve_channels; ++c) {
                if (cells[r * valve_channels + c] != 1)
                    continue;
                padded[r * valve_channels + c] = 1;
                if (p <= 0)
                    continue;
                // The marked row is the first of the p rows: p = 1 adds nothing, and p = 20 at row
                // 5 marks rows 5 to 24, cut off at the frame's end.
                for (int k = r; k < r + p && k < mask_rows; ++k)
                    padded[k * valve_channels + c] = 1;
                // Rows are scanned downwards, so the last marked row leaves the largest carry.
                // With p = 20 and r = mask_rows - 5, five rows fit and 15 carry over.
                if (r + p > mask_rows)
                    carry_rows[c] = p - (mask_rows - r);
            }
        }
    }

    void build(const uint8_t* mask, const uint8_t* mask_rgb, int padding, uint8_t* map)
    {
        const int p = std::min(padding, max_padding);
        reduce(mask, cells.data());
        reduce(mask_rgb, cells_rgb.data());
        pad(cells.data(), p, carry, padded.data());
        pad(cells_rgb.data(), p, carry_rgb, padded_rgb.data());
        for (int n = 0; n < valve_map_bytes; ++n) {
            uint8_t byte = 0;
            // Cell 8 * n + i becomes bit i, lowest first: cells 0 and 3 alone give 1 + 8 = 9.
            // Cells are 0 or 1, so the sum cannot spill into a neighbouring bit.
            for (int i = 0; i < 8; ++i)
                byte += static_cast<uint8_t>((padded[8 * n + i] | padded_rgb[8 * n + i]) << i);
            map[n] = byte;
        }
    }
};

// The values also index the setup array, offset the random seed and travel as the first benchmark
// argument.
enum Scene { blobs = 0, noise = 1 };

// Blobs: a few dozen objects of up to 60 x 40 pixels, as a classifier marks
// foreign matter. Noise: scattered single pixels, the worst case for padding.
Bytes make_mask(std::mt19937& rng, Scene scene)
{
    Bytes mask(mask_bytes, 0);
    if (scene == blobs) {
        std::uniform_int_distribution<int> count(10, 40), row(0, mask_rows - 1),
            column(0, mask_columns - 1), height(4, 60), width(4, 40);
        for (int k = count(rng); k > 0; --k) {
            const int r0 = row(rng), c0 = column(rng), h = height(rng), w = width(rng);
            // Objects may start anywhere, so height and width are clipped at the frame's edges; an
            // unclipped width would run on into the next row.
            for (int r = r0; r < std::min(mask_rows, r0 + h); ++r)
                std::memset(&mask[r * mask_columns + c0], 1, std::min(w, mask_columns - c0));
        }
    } else {
        std::bernoulli_distribution marked(0.02);
        for (auto& b : mask)
            b = marked(rng);
    }
    return mask;
}

struct MapSetup {
    Scene scene;
    std::vector<Bytes> masks, masks_rgb;
    explicit MapSetup(Scene s) : scene(s)
    {
        // A fixed seed per scene, 11 or 12, gives the same masks on every run with the same
        // library.
        std::mt19937 rng(11 + s);
        for (int k = 0; k < mask_pairs; ++k) {
            masks.push_back(make_mask(rng, s));
            masks_rgb.push_back(make_mask(rng, s));
        }
    }
};

MapSetup& setup_for(Scene scene)
{
    static std::unique_ptr<MapSetup> setup[2];
    if (!setup[scene])
        setup[scene] = std::make_unique<MapSetup>(scene);
    return *setup[scene];
}

bool outputs_identical(MapSetup& s, int padding)
{
    auto fast = std::make_unique<ValveMapBuilder>();
    auto plain = std::make_unique<ByteLoopBuilder>();
    Bytes a(valve_map_bytes), b(valve_map_bytes);
    // Two rounds, 8 frames: in the second, pair 0 meets the carry left by pair 3 instead of the
    // empty one it started with.
    for (int k = 0; k < 2 * mask_pairs; ++k) {
        fast->build(s.masks[k % mask_pairs].data(), s.masks_rgb[k % mask_pairs].data(), padding,
                    a.data());
        plain->build(s.masks[k % mask_pairs].data(), s.masks_rgb[k % mask_pairs].data(), padding,
                     b.data());
        if (a != b)
            return false;
    }
    return true;
}

template <typename Builder> void run_builds(benchmark::State& state, bool check)
{
    MapSetup& s = setup_for(Scene(state.range(0)));
    const int padding = int(state.range(1));
    // Checked with separate builders before the timed loop, so the check costs no measured time
    // and leaves no carry behind.
    if (check && !outputs_identical(s, padding)) {
        state.SkipWithError("ValveMapBuilder differs from the byte loop");
        return;
    }
    auto builder = std::make_unique<Builder>();
    Bytes map(valve_map_bytes);
    size_t k = 0;
    for (auto _ : state) {
        builder->build(s.masks[k % mask_pairs].data(), s.masks_rgb[k % mask_pairs].data(), padding,
                       map.data());
        ++k;
        benchmark::DoNotOptimize(map.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());  // maps
    state.SetBytesProcessed(state.iterations() * int64_t(2) * mask_bytes);
}

void valve_map_byte_loop(benchmark::State& state)
{
    run_builds<ByteLoopBuilder>(state, false);
}
void valve_map_builder(benchmark::State& state)
{
    run_builds<ValveMapBuilder>(state, true);
}

// What is left on the map's path once the RGB mask is in: the spectral
// half is built while that mask is still coming (outside the timing).
void valve_map_rgb_half(benchmark::State& state)
{
    MapSetup& s = setup_for(Scene(state.range(0)));
    const int padding = int(state.range(1));
    auto builder = std::make_unique<ValveMapBuilder>();
    Bytes map(valve_map_bytes);
    size_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        builder->begin_spectral(s.masks[k % mask_pairs].data(), padding, map.data());
        state.ResumeTiming();
        builder->finish_rgb(s.masks_rgb[k % mask_pairs].data(), map.data());
        ++k;
        benchmark::DoNotOptimize(map.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());  // maps
    state.SetBytesProcessed(state.iterations() * int64_t(mask_bytes));
}

}  // namespace

void register_valve_map_benchmarks(std::vector<RatioPair>& pairs)
{
    const struct {
        Scene scene;
        int padding;
        const char* label;
    } cases[] = {
        {blobs, 1, "blobs, P = 1"}, {blobs, 20, "blobs, P = 20"}, {noise, 20, "2% noise, P = 20"}};
    for (const auto& c : cases) {
        benchmark::RegisterBenchmark("valve_map_byte_loop", valve_map_byte_loop)
            ->Args({c.scene, c.padding})
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("valve_map_builder", valve_map_builder)
            ->Args({c.scene, c.padding})
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("valve_map_rgb_half", valve_map_rgb_half)
            ->Args({c.scene, c.padding})
            ->Unit(benchmark::kMicrosecond);
        const std::string suffix = "/" + std::to_string(c.scene) + "/" + std::to_string(c.padding);
        pairs.push_back({std::string("valve map ") + c.label + ": byte loop / builder",
                         "valve_map_byte_loop" + suffix, "valve_map_builder" + suffix});
        pairs.push_back({std::string("valve map ") + c.label + ": RGB half after its mask / whole build",
                         "valve_map_rgb_half" + suffix, "valve_map_builder" + suffix});
    }
}
