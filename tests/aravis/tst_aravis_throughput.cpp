// What the Aravis path keeps over loopback: spectral lines per second and
// MB/s with the negotiated and with jumbo packets, RGB frames per second,
// and both cameras at once. Figures are printed; the checks are only that
// lines flow whole.

#include "aravis_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

// Long enough for a few hundred lines at the slowest pace measured.
constexpr int window_ms = 1500;
// 224 rows of 1024 two-byte pixels make 458752 bytes, about 0.459 MB, so 1200 lines a second come
// to about 551 MB/s.
constexpr double line_mb = 224.0 * 1024 * 2 / 1e6;
// A frame is 1024 lines of 4096 three-byte pixels, about 12.6 MB.
constexpr double rgb_frame_mb = 4096.0 * 1024 * 3 / 1e6;

std::atomic<int> rgb_frames_shown{0};

}  // namespace

class TestAravisThroughput : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;
    Peer rgb_;

    // Lines and RGB frames per second over the window, once the stream runs.
    std::pair<double, double> measure()
    {
        QTest::qWait(250);
        const int lines = line_log.lines.load();
        const int frames = ready_to_send_rgb.available();
        QElapsedTimer t;
        t.start();
        QTest::qWait(window_ms);
        const double s = t.elapsed() / 1000.0;
        return {(line_log.lines.load() - lines) / s, (ready_to_send_rgb.available() - frames) / s};
    }

    // Pulses are set to zero before the acquisition stops, so the peer is idle when the next run
    // sets its own rate. The log is reset first, which keeps the damaged count to this run.
    double spectral_rate(double pulses)
    {
        reset_line_log();
        spectral_.set_rate(pulses);
        camera->start_acquisition();
        const double lines = measure().first;
        spectral_.set_rate(0);
        camera->stop_acquisition();
        return lines;
    }

    double rgb_rate(double pulses)
    {
        ready_to_send_rgb.tryAcquire(ready_to_send_rgb.available());
        rgb_.set_rate(pulses);
        rgb_camera->start_acquisition();
        const double frames = measure().second;
        rgb_.set_rate(0);
        rgb_camera->stop_acquisition();
        return frames;
    }

private slots:
    void initTestCase()
    {
        const QString failure = start_peers_and_cameras(responder_, spectral_, &rgb_);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    void cleanupTestCase() { release_camera_globals(); }

    void spectral_lines_per_second()
    {
        const QString negotiated = spectral_.get("GevSCPSPacketSize");
        // Zero stands for leaving the negotiated size alone. It has to come first, because nothing
        // restores that size once 8192 has been written.
        for (const int packet : {0, 8192}) {
            if (packet)
                QVERIFY(camera->parameters->SetIntegerValue("GevSCPSPacketSize", packet).IsOK());
            const QString size = spectral_.get("GevSCPSPacketSize");
            for (const double pulses : {1200.0, 3000.0}) {
                const double lines = spectral_rate(pulses);
                qInfo("spectral, %s-byte packets (%s), %.0f pulses/s: %.0f lines/s, %.0f MB/s", qPrintable(size),
                      packet ? "jumbo" : "negotiated", pulses, lines, lines * line_mb);
                // Rates depend on the machine, so a slow run passes as long as some lines arrive
                // and none is damaged.
                QVERIFY(lines > 0);
                QCOMPARE(line_log.damaged.load(), 0);
            }
        }
        QVERIFY(!negotiated.isEmpty());
    }

    void rgb_frames_per_second()
    {
        QVERIFY(rgb_camera->parameters->SetIntegerValue("GevSCPSPacketSize", 8192).IsOK());
        // With 1024 lines to a frame, 4800 pulses a second ask for about 4.7 frames a second and
        // 50 * 1024 ask for 50.
        for (const double pulses : {4800.0, 50.0 * 1024}) {
            const double frames = rgb_rate(pulses);
            qInfo("RGB, 8192-byte packets, %.0f line pulses/s: %.1f frames/s, %.0f MB/s", pulses, frames,
                  frames * rgb_frame_mb);
            QVERIFY(frames > 0);
        }
    }

    void both_at_the_nominal_pace()
    {
        // 1200 spectral lines and 4800 RGB lines a second, as the belt runs.
        reset_line_log();
        ready_to_send_rgb.tryAcquire(ready_to_send_rgb.available());
        spectral_.set_rate(1200);
        rgb_.set_rate(4800);
        camera->start_acquisition();
        rgb_camera->start_acquisition();
        // One window serves both counts, so the two rates are taken under the same combined load.
        const auto [lines, frames] = measure();
        spectral_.set_rate(0);
        rgb_.set_rate(0);
        camera->stop_acquisition();
        rgb_camera->stop_acquisition();
        qInfo("both cameras, 8192-byte packets: %.0f spectral lines/s (%.0f MB/s), %.2f RGB frames/s (%.0f MB/s)",
              lines, lines * line_mb, frames, frames * rgb_frame_mb);
        QVERIFY(lines > 0 && frames > 0);
        QCOMPARE(line_log.damaged.load(), 0);
    }
};

ARAVIS_TEST_MAIN(TestAravisThroughput)
#include "tst_aravis_throughput.moc"
