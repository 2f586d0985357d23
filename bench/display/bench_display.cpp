// GUI-thread work of one exchange cycle for both live pictures: the Widget's
// four display slots against the straightforward full-size composition, on
// the same frames and masks and the same labels, each followed by the repaint
// of both labels (the window is shown, so the pixmaps are really drawn into
// its backing store; with the offscreen platform the flush to a screen is not
// part of it). The fast cycle is also measured without the repaint, so the
// repaint's cost is the difference. The shown pixels of
// both are compared before anything is timed. Also the archive's copy per
// cycle.

#include "app_fixture.h"
#include "display_fixtures.h"
#include "full_size_composition.h"
#include "ratio_reporter.h"

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/save_buf.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"

#include <QApplication>
#include <QLabel>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <unistd.h>

namespace {

struct Rig {
    Rig() : spectral(16, {0}, spectral_frame_slots), rgb(rgb_frame_bytes, rgb_frame_slots)
    {
        spectral_frames = &spectral;
        rgb_frames = &rgb;
        composite = fixture_composite(1);
        frame = fixture_rgb_frame(2);
        mask = fixture_mask(3);
        mask_rgb = fixture_mask(4);
        std::memcpy(spectral.composite().back(), composite.data(), composite_bytes);
        spectral.composite().publish();
        // Left queued, as the exchange holds it while the display copies it.
        std::memcpy(rgb.fill_buffer(), frame.data(), rgb_frame_bytes);
        rgb.publish();
        widget = &app.make();
        // The pictures are on the sorting page.
        widget->ui->tabWidget->setCurrentIndex(1);
        widget->show();
        QCoreApplication::processEvents();
        std::memcpy(widget->send_thread->mask_display().back(), mask.data(), mask.size());
        widget->send_thread->mask_display().publish();
        std::memcpy(widget->send_thread->mask_display_rgb().back(), mask_rgb.data(), mask_rgb.size());
        widget->send_thread->mask_display_rgb().publish();
    }
    ~Rig()
    {
        app.widget.reset();
        spectral_frames = nullptr;
        rgb_frames = nullptr;
    }

    void fast_cycle()
    {
        widget->get_data(nullptr);
        widget->get_rgb_data(nullptr);
        widget->get_mask(nullptr);
        widget->get_mask_rgb(nullptr);
    }

    // As the slots were first written: the 8-bit composite, then per mask the
    // whole picture composed and reduced to the label.
    void full_size_cycle()
    {
        spec_image = full_size_spec_image(composite.data());
        const cv::Mat rgb_image(1024, 4096, CV_8UC3, frame.data());
        QLabel* img = widget->ui->lab_show_img;
        QLabel* rgb_label = widget->ui->lab_show_rgb;
        img->setPixmap(QPixmap::fromImage(full_size_shown(spec_image, 1024, 256, mask.data(), img->size())));
        img->show();
        rgb_label->setPixmap(
            QPixmap::fromImage(full_size_shown(rgb_image, 4096, 1024, mask_rgb.data(), rgb_label->size())));
        rgb_label->show();
    }

    // Both labels drawn now, as the event loop does after the slots.
    void repaint()
    {
        widget->ui->lab_show_img->repaint();
        widget->ui->lab_show_rgb->repaint();
    }

    bool visible() const
    {
        return widget->ui->lab_show_img->isVisible() && widget->ui->lab_show_rgb->isVisible();
    }

    QImage shown(QLabel* label) const
    {
        return label->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_RGB888);
    }

    bool same_pixels()
    {
        fast_cycle();
        const QImage fast_img = shown(widget->ui->lab_show_img), fast_rgb = shown(widget->ui->lab_show_rgb);
        full_size_cycle();
        return fast_img == shown(widget->ui->lab_show_img) && fast_rgb == shown(widget->ui->lab_show_rgb) &&
               fast_rgb.size() == QSize(700, 175);
    }

    SpectralFrames spectral;
    FrameRing rgb;
    AppFixture app;
    Widget* widget = nullptr;
    std::vector<uint16_t> composite;
    std::vector<uint8_t> frame, mask, mask_rgb;
    cv::Mat spec_image;
};

Rig* rig = nullptr;

void display_cycle_fast(benchmark::State& state)
{
    if (!rig->same_pixels())
        state.SkipWithError("the shown pixels differ");
    else if (!rig->visible())
        state.SkipWithError("the labels are not visible, so nothing would be painted");
    for (auto _ : state) {
        rig->fast_cycle();
        rig->repaint();
    }
    // The labels' sizes decide the work; they are the sorting page's own.
    for (QLabel* label : {rig->widget->ui->lab_show_img, rig->widget->ui->lab_show_rgb})
        state.counters[label->objectName().toStdString()] =
            double(label->width()) + double(label->height()) / 10000.0;
}

void display_cycle_fast_without_repaint(benchmark::State& state)
{
    for (auto _ : state)
        rig->fast_cycle();
}

// The fast cycle slot by slot.
void slot_get_data(benchmark::State& state)
{
    for (auto _ : state)
        rig->widget->get_data(nullptr);
}
void slot_get_rgb_data(benchmark::State& state)
{
    for (auto _ : state)
        rig->widget->get_rgb_data(nullptr);
}
void slot_get_mask(benchmark::State& state)
{
    for (auto _ : state)
        rig->widget->get_mask(nullptr);
}
void slot_get_mask_rgb(benchmark::State& state)
{
    for (auto _ : state)
        rig->widget->get_mask_rgb(nullptr);
}

void display_cycle_full_size(benchmark::State& state)
{
    const int threads = cv::getNumThreads();
    cv::setNumThreads(int(state.range(0)));
    for (auto _ : state) {
        rig->full_size_cycle();
        rig->repaint();
    }
    cv::setNumThreads(threads);
}

void archive_enqueue(benchmark::State& state)
{
    const int bands = int(state.range(0));
    SaveBuf archive(bands);
    std::vector<float> spec(size_t(bands) * 256 * 1024, 0.5f);
    std::vector<char> mask(1024 * 1024, 1);
    for (auto _ : state)
        archive.enqueue(spec.data(), mask.data());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archive.spec_bytes() + mask.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    Rig display;
    rig = &display;

    // The full-size runs leave OpenCV's thread pool running and the heap
    // changed, so they come after the fast ones.
    benchmark::RegisterBenchmark("display_cycle/fast", display_cycle_fast)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("display_cycle/fast_without_repaint", display_cycle_fast_without_repaint)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("display_slot/get_data", slot_get_data)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("display_slot/get_rgb_data", slot_get_rgb_data)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("display_slot/get_mask", slot_get_mask)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("display_slot/get_mask_rgb", slot_get_mask_rgb)->Unit(benchmark::kMicrosecond);
    // The GUI thread alone, then OpenCV's own threads (0: as many as it likes).
    benchmark::RegisterBenchmark("display_cycle/full_size", display_cycle_full_size)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("display_cycle/full_size", display_cycle_full_size)
        ->Arg(cv::getNumThreads())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // After the full-size runs: its large buffers, once freed, raise glibc's
    // dynamic mmap threshold, which would spare the full-size temporaries
    // their mmap and page faults.
    benchmark::RegisterBenchmark("archive_enqueue", archive_enqueue)->Arg(22)->Unit(benchmark::kMillisecond)->UseRealTime();

    const std::string all = "display_cycle/full_size/" + std::to_string(cv::getNumThreads()) + "/real_time";
    std::vector<RatioPair> pairs{
        {"full size (OpenCV threads) / fast", all, "display_cycle/fast/real_time"},
        {"full size (GUI thread alone) / fast", "display_cycle/full_size/1/real_time", "display_cycle/fast/real_time"},
        {"fast with repaint / fast without", "display_cycle/fast/real_time",
         "display_cycle/fast_without_repaint/real_time"},
    };
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(pairs, isatty(STDOUT_FILENO) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The full-size composition's 12 MiB temporaries are mmapped, faulted in
    // and unmapped every cycle under glibc's default thresholds; run once
    // more with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:
    // glibc.malloc.trim_threshold=67108864 for the figure without that.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("\nAllocator: %s\n", tunables && *tunables ? tunables : "glibc's default thresholds");
    return 0;
}
