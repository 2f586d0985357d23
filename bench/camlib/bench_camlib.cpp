// Cost of the simulated camera data: it is generated beside the real
// pipeline on a two-core machine, so it must stay a small share of a line
// period (833 us per spectral line and 213 ms per RGB frame at the nominal
// 4800 RGB lines/s).

#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <vector>

#include <PvBuffer.h>
#include <PvDevice.h>
#include <PvSim.h>
#include <PvStream.h>
#include <PvSystem.h>

namespace {

// Each call builds a new scene from the same argument, 1, so the renderers are measured on the
// same input.
std::shared_ptr<const belt::Scene> scene() { return std::make_shared<const belt::Scene>(1); }

void BM_SpectralLine(benchmark::State& state)
{
    std::vector<int> rows(std::size_t(state.range(0)));
    std::iota(rows.begin(), rows.end(), 0);
    belt::SpectralRenderer renderer(scene(), rows);
    std::vector<uint16_t> line(rows.size() * belt::spectral_columns);
    int64_t position = 0;
    for (auto _ : state) {
        renderer.render(position, belt::View::Belt, line.data());
        benchmark::DoNotOptimize(line.data());
        // One spectral line spans four RGB lines: 833 us at 4800 lines/s is about 4. Moving on
        // also keeps a render from repeating the last position.
        position += 4;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size() * 2));
}
BENCHMARK(BM_SpectralLine)->Arg(224)->Arg(1081)->Unit(benchmark::kMicrosecond);

void BM_RgbFrame(benchmark::State& state)
{
    belt::RgbRenderer renderer(scene());
    std::vector<uint8_t> frame(belt::rgb_frame_bytes);
    std::vector<int64_t> lines(belt::rgb_frame_lines);
    int64_t start = 0;
    for (auto _ : state) {
        // Renumbered in place so successive frames join without a gap; this refill is part of the
        // timed work.
        std::iota(lines.begin(), lines.end(), start);
        renderer.render_lines(lines.data(), int(lines.size()), belt::View::Belt, frame.data());
        benchmark::DoNotOptimize(frame.data());
        start += belt::rgb_frame_lines;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_RgbFrame)->Unit(benchmark::kMillisecond);

// The realistic belt: a spectral frame's 256 lines of 224 rows, and an RGB frame.
std::shared_ptr<const belt::Scene> realistic_scene()
{
    belt::SceneOptions options;
    options.realistic = true;
    return std::make_shared<const belt::Scene>(1, options);
}

void BM_RealisticSpectralFrame(benchmark::State& state)
{
    std::vector<int> rows(224);
    std::iota(rows.begin(), rows.end(), 0);
    belt::SpectralRenderer renderer(realistic_scene(), rows);
    std::vector<uint16_t> line(rows.size() * belt::spectral_columns);
    int64_t position = 0;
    for (auto _ : state) {
        for (int k = 0; k < 256; ++k, position += 4)
            renderer.render(position, belt::View::Belt, line.data());
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_RealisticSpectralFrame)->Unit(benchmark::kMillisecond);

void BM_RealisticRgbFrame(benchmark::State& state)
{
    belt::RgbRenderer renderer(realistic_scene());
    std::vector<uint8_t> frame(belt::rgb_frame_bytes);
    std::vector<int64_t> lines(belt::rgb_frame_lines);
    int64_t start = 0;
    for (auto _ : state) {
        std::iota(lines.begin(), lines.end(), start);
        renderer.render_lines(lines.data(), int(lines.size()), belt::View::Belt, frame.data());
        benchmark::DoNotOptimize(frame.data());
        start += belt::rgb_frame_lines;
    }
}
BENCHMARK(BM_RealisticRgbFrame)->Unit(benchmark::kMillisecond);

void BM_SceneBlock(benchmark::State& state)
{
    const belt::Scene s(1);
    int64_t block = 0;
    // The number rises every time, so no iteration asks for a block that an earlier one already
    // made.
    for (auto _ : state)
        benchmark::DoNotOptimize(s.block(block++));
}
BENCHMARK(BM_SceneBlock)->Unit(benchmark::kMicrosecond);

void BM_ForeignMapOfAFrame(benchmark::State& state)
{
    const belt::Scene s(1);
    int64_t start = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.foreign_map(start, belt::rgb_frame_lines));
        start += belt::rgb_frame_lines;
    }
}
BENCHMARK(BM_ForeignMapOfAFrame)->Unit(benchmark::kMicrosecond);

// One spectral line of 224 rows through the simulated stream: trigger,
// render, hand-over, retrieve and queue again.
void BM_SpectralLineThroughStream(benchmark::State& state)
{
    pvsim::reset();
    pvsim::encoder_stop();
    PvSystem system;
    system.Find();
    const PvDeviceInfo* info = system.GetInterface(0)->GetDeviceInfo(0);
    PvResult result;
    PvDevice* device = PvDevice::CreateAndConnect(info, &result);
    PvGenParameterArray* p = device->GetParameters();
    p->SetEnumValue("TriggerMode", "On");
    // The regions are changed while MROI is off. Region 1 gets height 0, which leaves the 224 rows
    // of region 0 as the whole line.
    p->SetBooleanValue("MROI_Enable", false);
    p->SetIntegerValue("MROI_Index", 1);
    p->SetIntegerValue("MROI_Y", 1081);
    p->SetIntegerValue("MROI_H", 0);
    p->SetIntegerValue("MROI_Index", 0);
    p->SetIntegerValue("MROI_Y", 0);
    p->SetIntegerValue("MROI_H", 224);
    p->SetBooleanValue("MROI_Enable", true);
    PvStream* stream = PvStream::CreateAndOpen(info->GetConnectionID(), &result);
    std::vector<std::unique_ptr<PvBuffer>> buffers;
    for (int i = 0; i < 64; ++i) {
        buffers.push_back(std::make_unique<PvBuffer>());
        // The payload size is read only after the regions are set. The stream gets raw pointers,
        // and unique_ptr keeps each buffer's address fixed while the vector grows.
        buffers.back()->Alloc(uint32_t(device->GetPayloadSize()));
        stream->QueueBuffer(buffers.back().get());
    }
    device->StreamEnable();
    p->ExecuteCommand("AcquisitionStart");
    for (auto _ : state) {
        // The same step of 4 as in BM_SpectralLine, for the one line retrieved below.
        pvsim::encoder_advance(4);
        PvBuffer* b = nullptr;
        PvResult op;
        // A line that stays away for 1000 ms ends the run with an error; the break still reaches
        // the teardown.
        if (!stream->RetrieveBuffer(&b, &op, 1000).IsOK()) {
            state.SkipWithError("no line");
            break;
        }
        // Without this the 64 buffers would be used up after 64 lines.
        stream->QueueBuffer(b);
    }
    p->ExecuteCommand("AcquisitionStop");
    device->StreamDisable();
    // The stream is freed before the device, and the buffers last, when the vector leaves scope.
    PvStream::Free(stream);
    PvDevice::Free(device);
}
BENCHMARK(BM_SpectralLineThroughStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
