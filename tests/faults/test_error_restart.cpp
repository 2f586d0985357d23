// An error report of the lower machine while frames flow, at the worst
// moment: one frame of a pair is in, the other still on its way. The cameras
// stop and start again; the frame left without its partner must not pair
// with a frame of the new run, so every pair after the restart is made of
// two frames of the same stretch of belt.
#include "fault_plant.h"

#include "pipeline/send_thread.h"
#include "sim_socket.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

// A frame of either camera spans this many encoder pulses.
constexpr int64_t frame_pulses = 1024;

struct PairOnBelt {
    uint64_t index = 0;
    std::optional<int64_t> spectral_line;   // first belt line of each frame
    std::optional<int64_t> rgb_line;
};

struct PairLog {
    std::mutex mutex;
    std::vector<PairOnBelt> pairs;
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pairs.size();
    }
    // Where the frames after the last pair begin on the belt, counted on from
    // the last pair whose frames were placed.
    std::optional<int64_t> next_frames_start()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair)
            if (pair->spectral_line && pair->rgb_line)
                return std::max(*pair->spectral_line, *pair->rgb_line) +
                       frame_pulses * (1 + int64_t(pair - pairs.rbegin()));
        return std::nullopt;
    }
    // Pairs from map `from` on with both frames on the belt (not dropped).
    int placed_from(size_t from)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(pairs.begin(), pairs.end(), [from](const PairOnBelt& pair) {
            return pair.index >= from && pair.spectral_line && pair.rgb_line;
        }));
    }
};

std::optional<int64_t> first_line(const char* mac, const PublishedFrame& frame)
{
    if (frame.dropped() || frame.tag.first_block == 0)
        return std::nullopt;
    return pvsim::belt_position(mac, frame.tag.first_block);
}

void set_delay(const char* mac, std::chrono::milliseconds delay)
{
    pvsim::Faults faults = pvsim::faults(mac);
    faults.line_delay = delay;
    pvsim::set_faults(mac, faults);
}

}  // namespace

class TestErrorRestart : public QObject {
    Q_OBJECT
private slots:
    void restart_between_the_frames_of_a_pair_data()
    {
        QTest::addColumn<bool>("spectral_held");
        QTest::newRow("spectral frame on its way") << true;
        QTest::newRow("RGB frame on its way") << false;
    }

    void restart_between_the_frames_of_a_pair()
    {
        QFETCH(bool, spectral_held);
        const char* held_mac = spectral_held ? pvsim::spectral_mac : pvsim::rgb_mac;
        PairLog log;
        // Before the exchange starts: it reads the hook unlocked.
        valve_map_hook = [&log](const ValveMapOrigin& o) {
            PairOnBelt pair{o.index, first_line(pvsim::spectral_mac, o.spectral), first_line(pvsim::rgb_mac, o.rgb)};
            std::lock_guard<std::mutex> lock(log.mutex);
            log.pairs.push_back(pair);
        };
        struct Unhook {
            ~Unhook() { valve_map_hook = nullptr; }
        } unhook;

        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(p.wait_for_maps(3));

        // The belt held; both cameras' frames so far are in and paired.
        pvsim::encoder_stop();
        // Settled: the same counts for half a second.
        uint64_t last_count = ~uint64_t(0);
        QElapsedTimer settled;
        settled.start();
        QVERIFY(loop_until(
            [&] {
                const uint64_t now = p.spectral_frames() * 1000003 + p.rgb_frames();
                if (now != last_count || p.spectral_frames() != p.rgb_frames() || log.size() != p.rgb_frames()) {
                    last_count = now;
                    settled.restart();
                }
                return settled.elapsed() >= 500;
            },
            20000));
        const uint64_t frames_before = p.spectral_frames();
        // The next frame of each camera is due at once, one of them held on
        // its way (each of its buffers late by 1.5 s, longer where a slower
        // belt stands for a slower pipeline): a frame without its partner.
        const auto hold = std::chrono::milliseconds(int(1500 * 4800 / fault_line_rate));
        set_delay(held_mac, hold);
        // Just past the end of both cameras' next frames, wherever in a frame
        // the belt stood, and well short of the end of the frames after them.
        const std::optional<int64_t> next_start = log.next_frames_start();
        QVERIFY2(next_start, "no frame pair placed on the belt before the hold");
        const int64_t target = *next_start + frame_pulses + 8;
        QVERIFY(target > pvsim::encoder_position());
        // At a quarter of the belt's pace, as lines come on a real belt (all
        // at once they would find too few buffers queued).
        pvsim::encoder_set_rate(fault_line_rate / 4);
        pvsim::encoder_start();
        QVERIFY(loop_until([&] { return pvsim::encoder_position() >= target; }, 10000));
        pvsim::encoder_stop();
        pvsim::encoder_set_rate(fault_line_rate);
        auto held_frames = [&] { return spectral_held ? p.spectral_frames() : p.rgb_frames(); };
        auto other_frames = [&] { return spectral_held ? p.rgb_frames() : p.spectral_frames(); };
        QVERIFY2(loop_until([&] { return other_frames() == frames_before + 1; }, 10000),
                 qPrintable(QString("%1 frames before, %2 and %3 now, the encoder at %4")
                                .arg(frames_before)
                                .arg(p.spectral_frames())
                                .arg(p.rgb_frames())
                                .arg(pvsim::encoder_position())));
        QCOMPARE(held_frames(), frames_before);

        const int restarts_before = p.out.lines().count("restart success");
        QCOMPARE(p.lower->send_error("E"), sim_ok);
        QVERIFY(loop_until([&] { return p.out.lines().count("restart success") == restarts_before + 1; }, 20000));
        // The held frame never arrived for the run it belonged to.
        QCOMPARE(held_frames(), frames_before);
        QVERIFY(w.running);
        const size_t maps_at_restart = log.size();

        set_delay(held_mac, std::chrono::milliseconds(0));
        pvsim::encoder_start();
        QVERIFY(loop_until([&] { return log.placed_from(maps_at_restart) >= 4; }, 60000));
        p.stop_sorting();
        QVERIFY(p.drain());

        std::lock_guard<std::mutex> lock(log.mutex);
        int placed_after = 0;
        for (const PairOnBelt& pair : log.pairs) {
            if (!pair.spectral_line || !pair.rgb_line)
                continue;
            // The cameras start within a few lines of each other; a frame of
            // the run before would lie a whole frame (1024 lines) away.
            const int64_t apart = std::llabs(*pair.rgb_line - *pair.spectral_line);
            QVERIFY2(apart < 512, qPrintable(QString("pair %1: spectral frame from line %2, RGB frame from line %3")
                                                 .arg(pair.index)
                                                 .arg(*pair.spectral_line)
                                                 .arg(*pair.rgb_line)));
            placed_after += pair.index >= maps_at_restart ? 1 : 0;
        }
        QVERIFY2(placed_after >= 4, qPrintable(QString("%1 pairs after the restart").arg(placed_after)));
        const QString against_logs = p.check_maps_against_logs();
        QVERIFY2(against_logs.isEmpty(), qPrintable(against_logs));
    }
};

QTEST_MAIN(TestErrorRestart)
#include "test_error_restart.moc"
