#include "pipeline/spectral_frames.h"
#include "stdout_capture.h"

#include <QTest>
#include <atomic>
#include <thread>

// A line whose band k holds `base + k` everywhere.
static std::vector<uint16_t> line_of(int height, int base)
{
    // Band k starts at element k * 1024, the row layout that process_line is given; with height 8
    // and base 0, element 3 * 1024 holds 3.
    std::vector<uint16_t> line(size_t(height) * 1024);
    for (int band = 0; band < height; ++band)
        std::fill(line.begin() + band * 1024, line.begin() + (band + 1) * 1024, uint16_t(base + band));
    return line;
}

// The pointer borrows the vector's storage, so the vector must outlive the call. A temporary
// passed directly inside the process_line call does, as it lives to the end of that full
// expression.
static const uint8_t* bytes(const std::vector<uint16_t>& line)
{
    return reinterpret_cast<const uint8_t*>(line.data());
}

static std::shared_ptr<const ReferenceSet> uniform_references(int height, float black, float white)
{
    std::vector<float> b(size_t(height) * 1024, black), w(size_t(height) * 1024, white);
    return make_reference_set(height, b.data(), w.data());
}

class TestSpectralFrames : public QObject {
    Q_OBJECT
private slots:
    void every_256th_line_completes_a_frame()
    {
        SpectralFrames frames(8, {1}, 4);
        auto line = line_of(8, 0);
        for (int i = 0; i < 255; ++i)
            QVERIFY(!frames.process_line(bytes(line), 0, 0, 0));
        // One line short of a frame, nothing is offered to the reader yet; the 256th call returns
        // true and wraps the position from 255 to 0.
        QCOMPARE(frames.ring().waiting_count(), 0);
        QCOMPARE(frames.position(), 255);
        QVERIFY(frames.process_line(bytes(line), 0, 0, 0));
        QCOMPARE(frames.position(), 0);
        QCOMPARE(frames.ring().waiting_count(), 1);
        // The first frame has not been taken, so the second one queues behind it rather than
        // replacing it.
        for (int i = 0; i < 256; ++i)
            frames.process_line(bytes(line), 0, 0, 0);
        QCOMPARE(frames.ring().waiting_count(), 2);
    }

    void a_stop_mid_frame_starts_the_next_frame_afresh()
    {
        SpectralFrames frames(4, {0}, 4);
        for (int i = 0; i < 100; ++i)
            frames.process_line(bytes(line_of(4, 1000)), 0, 0, 0);
        // Without this reset the 100 lines of 1000 would stay at the head of the frame, and row 0
        // would read 1000 / 4095 instead of 0. Sequence 0 below shows that the partial frame was
        // not published.
        frames.reset_position();
        for (int l = 0; l < 256; ++l)
            frames.process_line(bytes(line_of(4, l)), 0, 0, 0);
        PublishedFrame f;
        QVERIFY(frames.ring().take(f));
        QCOMPARE(f.sequence, uint64_t(0));
        const float* data = reinterpret_cast<const float*>(f.data);
        // Neutral references: reflectance = raw / 4095; line l holds l.
        for (int l : {0, 1, 100, 255})
            QCOMPARE(data[size_t(l) * 1024 + 5], float(l) / (4095.0f + 1e-8f));
        QVERIFY(!frames.ring().take(f));
    }

    // Lines placed by their count: a lost line takes its neighbour's
    // samples, so every line of the frame stays at its place on the belt;
    // a frame missing more than a quarter of its lines is published as a
    // lost entry, its place kept. Line l holds raw l, its reflectance
    // l / 4095 against the neutral references.
    void lost_lines_keep_the_frame_in_place_data()
    {
        QTest::addColumn<QList<int>>("lost");        // line indexes of frame 0 never delivered
        QTest::addColumn<bool>("published");
        QTest::addColumn<QList<int>>("probe");       // line -> the raw value it must hold
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("one line lost") << QList<int>{10} << true << QList<int>{9, 10, 11} << QList<int>{9, 9, 11};
        QTest::newRow("the first lines lost") << QList<int>{0, 1, 2} << true << QList<int>{0, 2, 3}
                                              << QList<int>{3, 3, 3};
        QTest::newRow("the last lines lost") << QList<int>{254, 255} << true << QList<int>{253, 254, 255}
                                             << QList<int>{253, 253, 253};
        QList<int> quarter, more;
        for (int l = 100; l < 164; ++l)
            quarter << l;
        more = quarter;
        more << 164;
        QTest::newRow("a quarter lost") << quarter << true << QList<int>{99, 130, 164} << QList<int>{99, 99, 164};
        QTest::newRow("one line more than a quarter") << more << false << QList<int>{} << QList<int>{};
    }
    void lost_lines_keep_the_frame_in_place()
    {
        QFETCH(QList<int>, lost);
        QFETCH(bool, published);
        QFETCH(QList<int>, probe);
        QFETCH(QList<int>, expected);
        SpectralFrames frames(4, {0}, 4);
        // Frame 0 with its lost lines, then the first line of frame 1.
        for (int l = 0; l <= 256; ++l) {
            if (lost.contains(l))
                continue;
            QVERIFY(frames.place_line(l));
            frames.process_line(bytes(line_of(4, l)), 0, 0, 0);
        }
        PublishedFrame f;
        QVERIFY(frames.ring().take(f));
        QCOMPARE(f.tag.place, int64_t(0));
        QCOMPARE(!f.dropped(), published);
        QCOMPARE(f.tag.lost, !published);
        QCOMPARE(frames.frames_lost(), int64_t(published ? 0 : 1));
        QCOMPARE(frames.lines_lost(), int64_t(published ? lost.size() : 0));
        const float* data = reinterpret_cast<const float*>(f.data);
        for (int i = 0; i < probe.size(); ++i)
            QCOMPARE(data[size_t(probe[i]) * 1024 + 7], float(expected[i]) / (4095.0f + 1e-8f));
        frames.ring().release(f);
        QVERIFY(!frames.ring().take(f));   // frame 1 is still being filled
    }

    // Frame 1 is lost, its place kept by a lost entry, and the frames
    // around it whole at theirs: its lines never delivered, or delivered
    // and found off the belt (the camera missed pulses among them).
    void a_lost_frame_keeps_its_place_data()
    {
        QTest::addColumn<bool>("delivered");
        QTest::newRow("never delivered") << false;
        QTest::newRow("off the belt") << true;
    }
    void a_lost_frame_keeps_its_place()
    {
        QFETCH(bool, delivered);
        SpectralFrames frames(4, {0}, 4);
        for (int l = 0; l < 3 * 256; ++l) {
            if (!delivered && l >= 256 && l < 512)
                continue;
            frames.place_line(l);
            if (delivered && l == 256 + 200)
                frames.spoil_frame();
            frames.process_line(bytes(line_of(4, l % 256)), 0, 0, 0);
        }
        PublishedFrame f;
        for (int64_t place = 0; place < 3; ++place) {
            QVERIFY(frames.ring().take(f));
            QCOMPARE(f.tag.place, place);
            QCOMPARE(f.tag.lost, place == 1);
            QCOMPARE(f.dropped(), place == 1);
            frames.ring().release(f);
        }
        QCOMPARE(frames.frames_lost(), int64_t(1));
    }

    void reflectance_against_the_references()
    {
        SpectralFrames frames(2, {0, 1}, 4);
        frames.set_references(uniform_references(2, 100.0f, 1100.0f));
        // Band 0 at black, band 1 above white.
        std::vector<uint16_t> line(2 * 1024, 100);
        std::fill(line.begin() + 1024, line.end(), uint16_t(2100));
        for (int l = 0; l < 256; ++l)
            frames.process_line(bytes(line), 0, 0, 0);
        // Expected values follow (raw - black) / (white - black): band 0 gives (100 - 100) / 1000
        // = 0 and band 1 gives (2100 - 100) / 1000 = 2. Rows alternate by selected band within
        // each line, so band s of line l starts at (l * 2 + s) * 1024.
        PublishedFrame f;
        QVERIFY(frames.ring().take(f));
        const float* data = reinterpret_cast<const float*>(f.data);
        QCOMPARE(data[0], 0.0f);
        QCOMPARE(data[1024], 2.0f);  // not clamped
        QCOMPARE(data[(255 * 2 + 1) * 1024 + 1023], 2.0f);
    }

    void composite_holds_raw_counts_of_the_bands_per_line()
    {
        SpectralFrames frames(10, {0}, 4);
        auto line = line_of(10, 2000);
        for (int l = 0; l < 256; ++l)
            frames.process_line(bytes(line), l < 128 ? 3 : 7, 5, 5);  // R changes mid-frame
        const uint16_t* composite = reinterpret_cast<const uint16_t*>(frames.composite().take_latest());
        QVERIFY(composite);
        // Three interleaved 16-bit channels per pixel. Band k holds 2000 + k, so the red channel
        // reads 2003 up to row 127 and 2007 from row 128.
        auto pixel = [&](int row, int column, int channel) { return composite[(size_t(row) * 1024 + column) * 3 + channel]; };
        QCOMPARE(pixel(0, 0, 0), uint16_t(2003));
        QCOMPARE(pixel(127, 1023, 0), uint16_t(2003));
        QCOMPARE(pixel(128, 0, 0), uint16_t(2007));
        QCOMPARE(pixel(255, 9, 1), uint16_t(2005));
        QCOMPARE(pixel(255, 9, 2), pixel(255, 9, 1));
    }

    void display_band_outside_the_line_is_clamped_and_reported_once()
    {
        SpectralFrames frames(6, {0}, 4);
        auto line = line_of(6, 100);
        StdoutCapture out;
        for (int l = 0; l < 256; ++l)
            frames.process_line(bytes(line), 400, 1, 2);
        QCOMPARE(out.lines(), QStringList{"*** display band R = 400 is outside the line's 6 bands, the nearest band is shown ***"});
        const uint16_t* composite = reinterpret_cast<const uint16_t*>(frames.composite().take_latest());
        QCOMPARE(composite[0], uint16_t(105));  // the last band
    }

    // The capture thread corrects lines while the GUI thread swaps the
    // references: every line is corrected against one of them, whole.
    void reference_swap_never_mixes_two_references()
    {
        const int height = 64;
        SpectralFrames frames(height, {0, 63}, 8);
        // With black 0 and white 4095 this set gives the same results as the neutral references,
        // so lines processed before the first swap still match one of the two expectations.
        auto a = uniform_references(height, 0.0f, 4095.0f);
        auto b = uniform_references(height, 1000.0f, 2000.0f);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            bool flip = false;
            while (!done) {
                frames.set_references(flip ? a : b);
                flip = !flip;
            }
        });
        auto line = line_of(height, 1500);
        bool mixed = false;
        for (int frame = 0; frame < 6 && !mixed; ++frame) {
            for (int l = 0; l < 256; ++l)
                frames.process_line(bytes(line), 0, 0, 0);
            PublishedFrame f;
            QVERIFY(frames.ring().take(f));
            const float* data = reinterpret_cast<const float*>(f.data);
            for (int l = 0; l < 256 && !mixed; ++l) {
                const float* row0 = data + size_t(l) * 2 * 1024;
                const float* row63 = row0 + 1024;
                // The first pixel decides which set the line should have used: about 0.366 for a,
                // 0.5 for b. The far end of that row and both ends of band 63 must then agree with
                // it, so a swap in the middle of a line shows up.
                const bool with_a = row0[0] == 1500.0f / (4095.0f + 1e-8f);
                const float expected0 = with_a ? 1500.0f / (4095.0f + 1e-8f) : 500.0f / (1000.0f + 1e-8f);
                const float expected63 = with_a ? 1563.0f / (4095.0f + 1e-8f) : 563.0f / (1000.0f + 1e-8f);
                mixed = row0[1023] != expected0 || row63[0] != expected63 || row63[1023] != expected63;
            }
            // The slot is given back only after the comparisons, because data points into it.
            frames.ring().release(f);
        }
        // The swapper is stopped and joined before the verdict: a failing QVERIFY returns at once,
        // and destroying a thread that is still joinable ends the program.
        done = true;
        swapper.join();
        QVERIFY(!mixed);
    }
};

QTEST_APPLESS_MAIN(TestSpectralFrames)
#include "test_spectral_frames.moc"
