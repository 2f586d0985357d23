// The spectral camera dies in the middle of a stream: the program says so,
// keeps running, stops in bounded time, reports the camera missing, and
// brings it up again once it is back.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QtTest>

class TestAravisPeerLost : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;

private slots:
    void initTestCase()
    {
        // The null pointer stands for the RGB peer, which this test does without.
        const QString failure = start_peers_and_cameras(responder_, spectral_, nullptr);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    void cleanupTestCase() { release_camera_globals(); }

    void a_camera_killed_mid_stream_is_reported_and_the_program_goes_on()
    {
        reset_line_log();
        spectral_.set_rate(300);
        StdoutCapture out;
        camera->start_acquisition();
        QVERIFY(wait_until([] { return line_log.lines.load() >= 50; }));
        spectral_.kill();
        const QString lost = "*** aravis: control of 70:f8:e7:b0:07:c4 lost ***";
        QVERIFY2(wait_until([&] { return out.lines().contains(lost); }, 30000), qPrintable(out.lines().join('\n')));
        const int lines = line_log.lines.load();
        QTest::qWait(plant.frame_retrieve_timeout_ms * 5 / 2);   // more than two retrieval time-outs
        QCOMPARE(line_log.lines.load(), lines);
        QVERIFY(camera->acquiring());

        QElapsedTimer stopping;
        stopping.start();
        camera->stop_acquisition();
        QVERIFY2(stopping.elapsed() < 5000, "a stop does not wait on a camera that is gone");
        QVERIFY(out.lines().contains(">>> capture thread stopped successfully"));
        QCOMPARE(camera->stream->GetQueuedBufferCount(), uint32_t(0));
        QCOMPARE(line_log.damaged.load(), 0);
    }

    void the_bring_up_finds_it_missing_then_finds_it_again()
    {
        {
            StdoutCapture out;
            QCOMPARE(camera->init_camera(), -1);
            QVERIFY2(out.lines().contains("*** No device found! ***"), qPrintable(out.lines().join('\n')));
        }
        QVERIFY2(spectral_.start(spectral_peer()), qPrintable(spectral_.failure()));
        // As the start-up retries: the first discovery right after the
        // camera's return may miss it.
        int attempts = 0;
        // The lambda counts its own calls, and the && skips init_camera() from the sixth on, so
        // there are at most five bring-ups however often wait_until() polls.
        QVERIFY(wait_until([&] { return ++attempts <= 5 && camera->init_camera() == 0; }, 30000));
        qInfo("brought up again at attempt %d", attempts);
        QCOMPARE(spectral_.get("PixelFormat"), QString("Mono12"));
        reset_line_log();
        // The restarted peer began at the default rate of 0, so it gives no lines until this call.
        spectral_.set_rate(300);
        camera->start_acquisition();
        QVERIFY(wait_until([] { return line_log.lines.load() >= 50; }));
        camera->stop_acquisition();
        spectral_.set_rate(0);
        QCOMPARE(line_log.damaged.load(), 0);
    }

    void a_stop_right_after_a_hang_is_bounded()
    {
        reset_line_log();
        spectral_.set_rate(300);
        StdoutCapture out;
        camera->start_acquisition();
        QVERIFY(wait_until([] { return line_log.lines.load() >= 50; }));
        spectral_.pause();
        QElapsedTimer stopping;
        stopping.start();
        camera->stop_acquisition();
        const qint64 took = stopping.elapsed();
        spectral_.resume();
        qInfo("stopped %lld ms after the hang", took);
        // One access waits out Aravis's retries; nothing after it waits again.
        QVERIFY2(took < 5000, qPrintable(out.lines().join('\n')));
        QCOMPARE(out.lines().filter("*** aravis: control of 70:f8:e7:b0:07:c4 lost ***").size(), 1);
        QVERIFY(out.lines().contains(">>> capture thread stopped successfully"));
        QCOMPARE(camera->stream->GetQueuedBufferCount(), uint32_t(0));
        spectral_.kill();
    }
};

ARAVIS_TEST_MAIN(TestAravisPeerLost)
#include "tst_aravis_peer_lost.moc"
