// The placing of buffers on the encoder, against a model of the belt: one
// encoder, two cameras that count the pulses they see (a spectral line every
// 4th, an RGB frame every 1024th), buffers stamped when their last pulse
// came. Each case names what the cameras miss; every buffer's place is then
// compared with where the model's encoder put it.

#include "pipeline/belt_placer.h"
#include "pipeline/shared_belt_placer.h"

#include <QtTest>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

constexpr int64_t pulse_ns = 208333;   // 4800 pulses a second

struct Buffer {
    BeltCamera camera;
    int64_t counted_end;   // by the camera's own count
    int64_t true_end;      // by the encoder
    int64_t time_ns;
    bool renumbered = false;
};

// Which pulses a camera sees: false drops the pulse (missed).
using Sees = std::function<bool(int64_t pulse)>;
bool sees_all(int64_t) { return true; }

// Buffers of both cameras over `pulses` pulses, in the order of their time
// stamps; `restart_at`: the camera's count starts again there (a reboot
// that lost `outage` pulses).
std::vector<Buffer> belt(int64_t pulses, Sees spectral, Sees rgb, int64_t rgb_start = 0, int64_t spectral_start = 0,
                         int64_t rgb_restart_at = -1, int64_t rgb_outage = 0)
{
    std::vector<Buffer> out;
    int64_t s_count = 0, r_count = 0;
    bool renumbered = false;
    for (int64_t p = 1; p <= pulses; ++p) {
        const int64_t t = p * pulse_ns;
        if (p > spectral_start && spectral(p) && ++s_count % 4 == 0)
            out.push_back({BeltCamera::spectral, s_count, p, t});
        if (rgb_restart_at >= 0 && p >= rgb_restart_at && p < rgb_restart_at + rgb_outage) {
            r_count = 0;   // out, and counting from 0 when back
            renumbered = true;
            continue;
        }
        if (p > rgb_start && rgb(p) && ++r_count % 1024 == 0) {
            out.push_back({BeltCamera::rgb, r_count, p, t, renumbered});
            renumbered = false;
        }
    }
    return out;
}

struct Outcome {
    int64_t worst_rgb = 0;        // most pulses an RGB frame was placed off (after the first `settle` frames)
    int64_t worst_spectral = 0;
    int64_t slips = 0;
    int64_t slip_pulses = 0;
    bool restart_seen = false;
    std::vector<int64_t> rgb_places;
};

// Feeds the buffers; each placed end is compared with the true end shifted
// by the offset the first RGB frame had (the run's origin).
Outcome place(const std::vector<Buffer>& buffers, int settle_frames = 1)
{
    BeltPlacer placer;
    Outcome o;
    int64_t origin = 0;
    bool origin_set = false;
    int rgb_frames = 0;
    for (const Buffer& b : buffers) {
        const BeltPlacer::Placed p = placer.observe(b.camera, b.counted_end, b.time_ns, b.renumbered);
        if (p.slip && !p.slip->at_start) {
            ++o.slips;
            o.slip_pulses += p.slip->pulses;
            o.restart_seen = o.restart_seen || p.slip->restart;
        }
        // The RGB frames fix the grid: its first frame is the run's origin.
        if (!origin_set && b.camera == BeltCamera::rgb) {
            origin = b.true_end - p.end;
            origin_set = true;
        }
        if (!origin_set)
            continue;
        const int64_t off = std::abs(p.end + origin - b.true_end);
        if (b.camera == BeltCamera::rgb) {
            o.rgb_places.push_back(placer.rgb_place(p.end));
            if (++rgb_frames > settle_frames)
                o.worst_rgb = std::max(o.worst_rgb, off);
        } else if (rgb_frames > settle_frames) {
            o.worst_spectral = std::max(o.worst_spectral, off);
        }
    }
    return o;
}

}  // namespace

class TestBeltPlacer : public QObject {
    Q_OBJECT
private slots:
    void clean_belt_places_every_buffer_by_its_count()
    {
        const Outcome o = place(belt(10 * 1024, sees_all, sees_all), 0);
        QCOMPARE(o.slips, int64_t(0));
        QCOMPARE(o.worst_rgb, int64_t(0));
        QCOMPARE(o.worst_spectral, int64_t(0));
        QCOMPARE(o.rgb_places, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }

    void missed_pulses_are_found_and_placed_data()
    {
        QTest::addColumn<int>("camera");        // 0 spectral, 1 RGB misses
        QTest::addColumn<qlonglong>("from");    // first pulse missed
        QTest::addColumn<qlonglong>("count");   // pulses missed in a row
        QTest::addColumn<qlonglong>("found");   // pulses the placer says were missed
        QTest::addColumn<int>("steps");         // in how many steps
        QTest::newRow("RGB misses a frame's worth") << 1 << 2500LL << 1024LL << 1024LL << 1;
        QTest::newRow("RGB misses four frames' worth") << 1 << 2500LL << 4096LL << 4096LL << 1;
        QTest::newRow("RGB misses 300") << 1 << 2500LL << 300LL << 300LL << 1;
        QTest::newRow("spectral misses 256") << 0 << 2500LL << 256LL << 256LL << 1;
        // No spectral line while two RGB frames come: found up to the newest
        // RGB frame, the rest with the next.
        QTest::newRow("spectral misses 2048") << 0 << 2500LL << 2048LL << 2048LL << 2;
        // Within what timing alone may show: not a slip.
        QTest::newRow("RGB misses 10") << 1 << 2500LL << 10LL << 0LL << 0;
    }
    void missed_pulses_are_found_and_placed()
    {
        QFETCH(int, camera);
        QFETCH(qlonglong, from);
        QFETCH(qlonglong, count);
        QFETCH(qlonglong, found);
        QFETCH(int, steps);
        const Sees missing = [&](int64_t p) { return p < from || p >= from + count; };
        const Outcome o = place(belt(20 * 1024, camera == 0 ? missing : Sees(sees_all), camera == 1 ? missing : Sees(sees_all)));
        // A spectral line is compared with the RGB frame before it: found
        // within a line.
        QVERIFY2(std::abs(o.slip_pulses - found) <= BeltPlacer::spectral_line_pulses,
                 qPrintable(QString::number(o.slip_pulses)));
        QCOMPARE(o.slips, int64_t(steps));
        // After the frame of the fault every buffer is where the belt put
        // it, within the tolerance.
        const Outcome later = place(belt(20 * 1024, camera == 0 ? missing : Sees(sees_all),
                                         camera == 1 ? missing : Sees(sees_all)),
                                    int((from + count) / 1024 + 1));
        QVERIFY2(later.worst_rgb <= BeltPlacer::tolerance, qPrintable(QString::number(later.worst_rgb)));
        QVERIFY2(later.worst_spectral <= BeltPlacer::tolerance + 4, qPrintable(QString::number(later.worst_spectral)));
    }

    void places_follow_whole_frames_missed()
    {
        // 1024 missed: the RGB frame after the fault takes the place after
        // next; the place between gets no RGB frame.
        const Sees missing = [](int64_t p) { return p < 2500 || p >= 2500 + 1024; };
        const Outcome o = place(belt(6 * 1024, sees_all, missing), 0);
        QCOMPARE(o.rgb_places, (std::vector<int64_t>{0, 1, 3, 4, 5}));
    }

    void a_drift_stays_within_the_tolerance_data()
    {
        QTest::addColumn<int>("camera");
        QTest::addColumn<int>("every");   // one pulse in `every` missed
        QTest::newRow("RGB 1 in 1000") << 1 << 1000;
        QTest::newRow("RGB 1 in 100") << 1 << 100;
        QTest::newRow("spectral 1 in 1000") << 0 << 1000;
        QTest::newRow("spectral 1 in 100") << 0 << 100;
    }
    void a_drift_stays_within_the_tolerance()
    {
        QFETCH(int, camera);
        QFETCH(int, every);
        const Sees drifting = [&](int64_t p) { return p % every != 0; };
        const int64_t pulses = 200 * 1024;
        const Outcome o = place(belt(pulses, camera == 0 ? drifting : Sees(sees_all),
                                     camera == 1 ? drifting : Sees(sees_all)));
        // Off by at most the tolerance, a line, and what is missed between
        // two RGB frames, however long it runs.
        const int64_t bound = BeltPlacer::tolerance + BeltPlacer::spectral_line_pulses + 1024 / every;
        QVERIFY2(o.worst_rgb <= bound, qPrintable(QString::number(o.worst_rgb)));
        QVERIFY2(o.worst_spectral <= bound, qPrintable(QString::number(o.worst_spectral)));
        // What was found adds up to what was missed.
        QVERIFY2(std::abs(o.slip_pulses - pulses / every) <= bound, qPrintable(QString::number(o.slip_pulses)));
    }

    void cameras_started_apart_are_aligned_without_a_slip_said()
    {
        for (int64_t late : {40, 700}) {
            const Outcome rgb_late = place(belt(8 * 1024, sees_all, sees_all, late, 0), 1);
            QCOMPARE(rgb_late.slips, int64_t(0));
            QVERIFY(rgb_late.worst_rgb <= BeltPlacer::tolerance);
            const Outcome spectral_late = place(belt(8 * 1024, sees_all, sees_all, 0, late), 1);
            QCOMPARE(spectral_late.slips, int64_t(0));
            QVERIFY(spectral_late.worst_spectral <= BeltPlacer::tolerance + 4);
        }
    }

    void a_restarted_camera_is_placed_beside_the_other()
    {
        // The RGB camera reboots at pulse 3000 and is out for 5000 pulses.
        const Outcome o = place(belt(16 * 1024, sees_all, sees_all, 0, 0, 3000, 5000), 4);
        QVERIFY(o.restart_seen);
        QVERIFY2(o.worst_rgb <= BeltPlacer::tolerance, qPrintable(QString::number(o.worst_rgb)));
    }

    void both_cameras_restarted_are_placed_by_time()
    {
        // Both reboot at pulse 3000 and count from 0 again 5000 pulses
        // later; the belt ran on at its pace meanwhile.
        std::vector<Buffer> buffers;
        int64_t s_count = 0, r_count = 0;
        bool s_anew = false, r_anew = false;
        for (int64_t p = 1; p <= 16 * 1024; ++p) {
            if (p >= 3000 && p < 8000) {
                s_count = r_count = 0;
                s_anew = r_anew = true;
                continue;
            }
            if (++s_count % 4 == 0) {
                buffers.push_back({BeltCamera::spectral, s_count, p, p * pulse_ns, s_anew});
                s_anew = false;
            }
            if (++r_count % 1024 == 0) {
                buffers.push_back({BeltCamera::rgb, r_count, p, p * pulse_ns, r_anew});
                r_anew = false;
            }
        }
        const Outcome o = place(buffers, 4);
        QVERIFY(o.restart_seen);
        QVERIFY2(o.worst_rgb <= BeltPlacer::tolerance, qPrintable(QString::number(o.worst_rgb)));
        QVERIFY2(o.worst_spectral <= BeltPlacer::tolerance + 4, qPrintable(QString::number(o.worst_spectral)));
    }

    void a_camera_whose_buffers_are_taken_late_is_not_moved()
    {
        // The spectral lines reach the placer a frame late (their thread was
        // held): compared only with what came before them, nobody slips.
        std::vector<Buffer> buffers = belt(10 * 1024, sees_all, sees_all);
        std::stable_sort(buffers.begin(), buffers.end(), [](const Buffer& a, const Buffer& b) {
            auto at = [](const Buffer& x) { return x.time_ns + (x.camera == BeltCamera::spectral ? 1100 * pulse_ns : 0); };
            return at(a) < at(b);
        });
        const Outcome o = place(buffers, 0);
        QCOMPARE(o.slips, int64_t(0));
        QCOMPARE(o.rgb_places, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }

    void a_spectral_gap_is_found_whole_when_the_rgb_frames_come_late()
    {
        // The RGB frames reach the placer 30 pulses after their time (their
        // thread was busy), so the spectral lines after each frame's end
        // are placed first: the spectral camera is still found behind by
        // all it missed, when the RGB frame comes.
        const Sees missing = [](int64_t p) { return p < 2500 || p >= 2500 + 256; };
        std::vector<Buffer> buffers = belt(12 * 1024, missing, sees_all);
        std::stable_sort(buffers.begin(), buffers.end(), [](const Buffer& a, const Buffer& b) {
            auto at = [](const Buffer& x) { return x.time_ns + (x.camera == BeltCamera::rgb ? 30 * pulse_ns : 0); };
            return at(a) < at(b);
        });
        const Outcome o = place(buffers, 4);
        QVERIFY2(std::abs(o.slip_pulses - 256) <= BeltPlacer::spectral_line_pulses,
                 qPrintable(QString::number(o.slip_pulses)));
        QVERIFY2(o.worst_spectral <= BeltPlacer::tolerance + BeltPlacer::spectral_line_pulses,
                 qPrintable(QString::number(o.worst_spectral)));
    }

    void spectral_lines_are_cut_to_the_rgb_frames()
    {
        // The RGB camera missed 300 pulses: its frames now begin 300 pulses
        // later on the belt, and the spectral lines of a frame follow them.
        BeltPlacer placer;
        placer.observe(BeltCamera::spectral, 1024, 1024 * pulse_ns);
        placer.observe(BeltCamera::rgb, 1024, 1024 * pulse_ns);
        placer.observe(BeltCamera::spectral, 2048 + 300, (2048 + 300) * pulse_ns);
        const BeltPlacer::Placed r = placer.observe(BeltCamera::rgb, 2048, (2048 + 300) * pulse_ns);
        QVERIFY(r.slip);
        QCOMPARE(r.end, int64_t(2048 + 300));
        QCOMPARE(placer.rgb_place(r.end), int64_t(1));
        QCOMPARE(placer.phase(), int64_t(300));
        // The line ending at 2348 + 4 begins place 2 (line 512 of the run).
        QCOMPARE(placer.spectral_line_index(2048 + 300 + 4), int64_t(512));
        QCOMPARE(placer.spectral_line_index(2048 + 300), int64_t(511));
    }

    void the_spectral_lines_after_a_slip_found_are_told_once()
    {
        // The spectral camera misses 256 pulses after pulse 1500; the RGB
        // frame ending at 2048 finds it behind. The next spectral line is
        // told its camera moved (the lines since lie off), the one after not.
        SharedBeltPlacer shared;
        shared.begin_run();
        int64_t count = 0;
        auto line = [&](int64_t pulse) { return shared.place_spectral_line(count++, pulse * pulse_ns, false); };
        for (int64_t p = 4; p <= 1500; p += 4)
            QVERIFY(!line(p).moved);
        QVERIFY(!shared.place_rgb_frame(0, 1024 * pulse_ns, false).slip);
        for (int64_t p = 1500 + 256 + 4; p <= 2048; p += 4)
            QVERIFY(!line(p).moved);
        const SharedBeltPlacer::Frame rgb = shared.place_rgb_frame(1, 2048 * pulse_ns, false);
        QVERIFY(rgb.slip && rgb.slip->camera == BeltCamera::spectral);
        QCOMPARE(rgb.start, int64_t(1024));
        QVERIFY(line(2052).moved);
        QVERIFY(!line(2056).moved);
        QVERIFY(std::abs(shared.missed_pulses(BeltCamera::spectral) - 256) <= BeltPlacer::spectral_line_pulses);
    }

    void the_encoder_is_told_between_buffers_by_the_pace()
    {
        BeltPlacer placer;
        QVERIFY(!placer.run_pulse_at(0));
        for (int64_t p = 4; p <= 2048; p += 4)
            placer.observe(BeltCamera::spectral, p, p * pulse_ns);
        // 100 pulses after the newest line, and before it.
        QCOMPARE(*placer.run_pulse_at((2048 + 100) * pulse_ns), int64_t(2148));
        QCOMPARE(*placer.run_pulse_at(2000 * pulse_ns), int64_t(2000));
        // Between two buffers: none until the one after has come.
        QVERIFY(!placer.run_pulse_between((2048 + 100) * pulse_ns));
        QCOMPARE(*placer.run_pulse_between(2002 * pulse_ns), int64_t(2002));
    }

    void a_belt_that_stood_still_is_not_taken_to_have_run_on()
    {
        // Lines up to pulse 2048, then the belt stands for two seconds and
        // runs on: "st" during the stop lies at 2048, not a pace's worth on.
        BeltPlacer placer;
        for (int64_t p = 4; p <= 2048; p += 4)
            placer.observe(BeltCamera::spectral, p, p * pulse_ns);
        const int64_t stood_ns = 2'000'000'000;
        for (int64_t p = 2052; p <= 2200; p += 4)
            placer.observe(BeltCamera::spectral, p, p * pulse_ns + stood_ns);
        const int64_t st_ns = 2048 * pulse_ns + stood_ns / 2;
        const std::optional<int64_t> at = placer.run_pulse_between(st_ns);
        QVERIFY(at && *at >= 2048 && *at <= 2052);
    }
};

QTEST_APPLESS_MAIN(TestBeltPlacer)
#include "test_belt_placer.moc"
