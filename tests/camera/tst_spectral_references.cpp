// Reference captures through the real spectral capture loop, with the lens
// covered (black) or on the white tile (white): what they print, what they
// write to ./black and ./white, and that the line processing uses the new
// references at once.

#include "camera_fixture.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QtTest>

#include <cmath>
#include <cstring>

// Takes reference captures by driving the simulated encoder and compares the results with a mean
// recomputed independently from the belt renderer. A capture sets the view, notes the belt
// position, starts acquisition and advances the encoder; the recorded position then tells
// expected_mean() which lines to render. The tests compare the written file, the matrices in the
// global camera and the printed lines. The last test goes on to sort with the captured references
// and checks the published reflectance. The metatype lets a View be a column of a test table.
Q_DECLARE_METATYPE(pvsim::View)

namespace {

constexpr int summed_lines = 35;

// The mean of the first 35 lines a capture from `start` sees.
std::vector<float> expected_mean(int64_t start, pvsim::View view)
{
    const std::vector<int> rows = selected_rows(two_regions);
    belt::SpectralRenderer renderer(pvsim::scene(), rows);
    std::vector<uint16_t> line(rows.size() * 1024);
    // Float sums stay exact here: 35 lines of at most 65535 add up to 2293725, well below 2^24, so
    // only the division below rounds.
    std::vector<float> sum(line.size(), 0.0f);
    for (int k = 0; k < summed_lines; ++k) {
        renderer.render(start + k * pulses_per_spectral_line, view, line.data());
        for (size_t i = 0; i < line.size(); ++i)
            sum[i] += float(line[i]);
    }
    for (float& v : sum)
        v /= float(summed_lines);
    return sum;
}

// Copies with memcpy because the bytes need not be aligned for float. Up to three trailing bytes
// that do not make a whole float are dropped, so the file size has to be checked on its own.
std::vector<float> as_floats(const QByteArray& bytes)
{
    std::vector<float> out(size_t(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

// Makes a deep copy, so later captures cannot change it. It reads the matrix as one block, which
// holds only for a matrix without gaps between its rows.
QByteArray matrix_bytes(const cv::Mat& m)
{
    return QByteArray(reinterpret_cast<const char*>(m.data), int(m.total() * m.elemSize()));
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    // A size mismatch counts as infinitely far apart, so a missing or truncated file fails every
    // "less than" check instead of being compared in part.
    if (a.size() != b.size())
        return INFINITY;
    float most = 0;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// One capture as the reference buttons start it, driven by 36 encoder lines;
// returns the belt position of its first line.
int64_t capture(bool black, pvsim::View view)
{
    pvsim::set_view(view);
    // Callers must have stopped the encoder: only then is this position also that of the first
    // captured line.
    const int64_t start = pvsim::encoder_position();
    camera->register_callback_calibration();
    (black ? camera->black_requested : camera->white_requested) = true;
    camera->start_acquisition();
    // 36 lines are sent for a mean over 35, since the loop also acquires number 35 before it ends.
    pvsim::encoder_advance((summed_lines + 1) * pulses_per_spectral_line);
    // The capture thread ends by itself after the last line; nothing here stops it. On a timeout
    // the -1 comes back without a join, which would block, so callers must check for a result of
    // at least 0.
    if (!wait_until([] { return camera->capture_thread->isFinished(); }))
        return -1;
    camera->capture_thread->join();
    return start;
}

}  // namespace

class TestSpectralReferences : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        apply_camera_settings();
        line_log.clear();
        // One test points this at the line processing. Without the reset that setting would carry
        // over into the next test.
        line_log.next = nullptr;
    }
    // QtTest runs this after a failed check too, so the globals of one test do not leak into the
    // next.
    void cleanup() { release_camera_globals(); }

    void capture_writes_mean_of_35_lines_data()
    {
        QTest::addColumn<bool>("black");
        QTest::addColumn<pvsim::View>("view");
        QTest::addColumn<int>("material");
        // The material travels as an int, so only View needs a metatype declaration.
        QTest::newRow("black, lens covered") << true << pvsim::View::Dark << int(belt::Material::Covered);
        QTest::newRow("white tile") << false << pvsim::View::WhiteTile << int(belt::Material::WhiteTile);
    }

    void capture_writes_mean_of_35_lines()
    {
        QFETCH(bool, black);
        QFETCH(pvsim::View, view);
        QFETCH(int, material);
        WorkDir dir;
        QVERIFY(bring_up_spectral_camera());
        stop_encoder_aligned();
        StdoutCapture out;
        const int64_t start = capture(black, view);
        QVERIFY(start >= 0);

        QStringList expected = {"queue buffer successfully...", pinned_line()};
        for (int k = 0; k <= summed_lines; ++k)
            expected << QString(">>> acquisition number: %1").arg(k);
        expected << (black ? ">>> black frame acquisition OK! >>>" : ">>> white frame acquisition OK! >>>");
        QCOMPARE(out.lines(), expected);

        const QString name = black ? "black" : "white";
        const QByteArray file = dir.read(name);
        QCOMPARE(file.size(), two_regions_height * 4096);
        QVERIFY(!dir.exists(black ? "white" : "black"));
        // Lines 0 to 34, not line 35.
        const std::vector<float> mean = as_floats(file);
        QVERIFY(largest_difference(mean, expected_mean(start, view)) < 1e-3f);
        QVERIFY(largest_difference(mean, expected_mean(start + pulses_per_spectral_line, view)) > 0.01f);
        QCOMPARE(matrix_bytes(black ? camera->black : camera->white), file);
        // Near the view's level, row by row.
        const std::vector<int> rows = selected_rows(two_regions);
        belt::SpectralRenderer levels(pvsim::scene(), rows);
        for (int b = 0; b < two_regions_height; ++b) {
            double row_mean = 0;
            for (int s = 0; s < 1024; ++s)
                row_mean += mean[size_t(b) * 1024 + size_t(s)];
            row_mean /= 1024;
            QVERIFY2(std::abs(row_mean - levels.level(belt::Material(material), b)) < 3.0,
                     qPrintable(QString("row %1: %2").arg(b).arg(row_mean)));
        }

        // Back to idle.
        QVERIFY(camera->data_callback.load() == nullptr);
        QVERIFY(!camera->black_requested && !camera->white_requested);
        QCOMPARE(calibration_frame_count, uint16_t(0));
        QCOMPARE(cv::countNonZero(camera->calibration_sum), 0);
        QCOMPARE(camera->stream->GetQueuedBufferCount(), uint32_t(0));
        QCOMPARE(pvsim::record(pvsim::spectral_mac).count(pvsim::EventKind::StreamDisable), 1);
    }

    // The operator reloads the files while a capture runs: the file the
    // capture writes is still its own mean, whatever the loads did to the
    // references meanwhile.
    void loads_during_a_capture_leave_its_file_whole()
    {
        WorkDir dir;
        // Flat references of 100 and 3000 give the loads valid files that look nothing like a dark
        // capture, so old values leaking into the new file would show.
        std::vector<float> old_black(size_t(two_regions_height) * 1024, 100.0f);
        std::vector<float> old_white(old_black.size(), 3000.0f);
        dir.write("black", QByteArray(reinterpret_cast<const char*>(old_black.data()), two_regions_height * 4096));
        dir.write("white", QByteArray(reinterpret_cast<const char*>(old_white.data()), two_regions_height * 4096));
        QVERIFY(bring_up_spectral_camera());
        QCOMPARE(camera->init_calibration_load(), 0);
        stop_encoder_aligned();
        pvsim::set_view(pvsim::View::Dark);
        // The same steps as capture(), written out because that function waits for the end, while
        // here this thread has to keep loading in the meantime.
        const int64_t start = pvsim::encoder_position();
        camera->register_callback_calibration();
        camera->black_requested = true;
        camera->start_acquisition();
        pvsim::encoder_advance((summed_lines + 1) * pulses_per_spectral_line);
        int loads = 0;
        // After 20 seconds the loop gives up, so a stuck capture fails the isFinished() check
        // below instead of hanging the test.
        QDeadlineTimer bound(20000);
        while (!camera->capture_thread->isFinished() && !bound.hasExpired()) {
            camera->load_calibration();
            ++loads;
            QTest::qWait(1);
        }
        QVERIFY(camera->capture_thread->isFinished());
        camera->capture_thread->join();
        // Without a single load during the capture the test would prove nothing.
        QVERIFY(loads > 0);
        // Only the file is compared; the matrix in memory may have been replaced by one of the
        // loads.
        QVERIFY(largest_difference(as_floats(dir.read("black")), expected_mean(start, pvsim::View::Dark)) < 1e-3f);
    }

    // White, black, black again, then sorting: the second black replaces the
    // first, white stays, and the line processing corrects with both at once.
    void captures_replace_references_without_reload()
    {
        WorkDir dir;
        QVERIFY(bring_up_spectral_camera());
        stop_encoder_aligned();
        QVERIFY(capture(false, pvsim::View::WhiteTile) >= 0);
        const QByteArray white = dir.read("white");
        QVERIFY(capture(true, pvsim::View::Dark) >= 0);
        const QByteArray first_black = dir.read("black");
        const int64_t second = capture(true, pvsim::View::Dark);
        QVERIFY(second >= 0);
        const QByteArray second_black = dir.read("black");
        QCOMPARE(second_black.size(), two_regions_height * 4096);
        // The second capture sees later belt lines, so its mean differs from the first. Equal
        // bytes would mean that the file was not rewritten.
        QVERIFY(second_black != first_black);
        QVERIFY(largest_difference(as_floats(second_black), expected_mean(second, pvsim::View::Dark)) < 1e-3f);
        QCOMPARE(matrix_bytes(camera->black), second_black);
        QCOMPARE(dir.read("white"), white);
        QCOMPARE(matrix_bytes(camera->white), white);

        line_log.next = onDataCallback_acquisition;
        camera->data_callback = logging_callback;
        camera->start_acquisition();
        pvsim::set_view(pvsim::View::WhiteTile);
        // Each view lasts 256 lines, and the two blocks must come out as two published frames,
        // white first. The view changes only between the blocks, so no frame mixes them.
        QVERIFY(feed_spectral_lines(256));
        pvsim::set_view(pvsim::View::Dark);
        QVERIFY(feed_spectral_lines(256));
        QVERIFY(wait_until([] { return ready_to_send.available() == 2; }));
        camera->stop_acquisition();

        // Lines that look like the white reference must come out near 1 and lines like the black
        // one near 0; the 0.02 tolerance leaves room for the difference between single lines and
        // the mean.
        const float levels[] = {1.0f, 0.0f};
        for (float level : levels) {
            PublishedFrame frame;
            QVERIFY(spectral_frames->ring().take(frame));
            QVERIFY(!frame.dropped());
            const float* r = reinterpret_cast<const float*>(frame.data);
            const size_t n = frame_lines * valid.size() * 1024;
            float worst = 0;
            for (size_t i = 0; i < n; ++i)
                worst = std::max(worst, std::abs(r[i] - level));
            QVERIFY2(worst < 0.02f, qPrintable(QString("reflectance off %1 by %2").arg(level).arg(worst)));
            // Released only after the last read, since r points into the frame's own data.
            spectral_frames->ring().release(frame);
        }
    }
};

QTEST_GUILESS_MAIN(TestSpectralReferences)
#include "tst_spectral_references.moc"
