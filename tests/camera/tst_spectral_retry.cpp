// A second bring-up after a failed one, as the main window retries: it
// connects again without a search, leaves no earlier connection open, and
// the camera in between is not usable for acquisition.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <QtTest>

namespace {

// Makes one step of the bring-up fail, then calls init_camera() again on the same Camera and
// checks that the retry leaves exactly one working connection. The helper changes the faults of
// the simulated spectral camera but keeps those the caller does not touch. Between the two calls
// the test checks that starting and stopping are refused, and at the end that the retried camera
// delivers lines. The simulator's event record supplies the counts.
void set_spectral_faults(const std::function<void(pvsim::Faults&)>& change)
{
    pvsim::Faults f = pvsim::faults(pvsim::spectral_mac);
    change(f);
    pvsim::set_faults(pvsim::spectral_mac, f);
}

}  // namespace

class TestSpectralRetry : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        apply_camera_settings();
        line_log.clear();
    }
    void cleanup() { release_camera_globals(); }

    void retry_after_failed_step_data()
    {
        QTest::addColumn<int>("first_result");
        QTest::addColumn<int>("streams_opened");
        QTest::addColumn<int>("streams_closed");
        // Only successful opens count. In the first two rows the failed attempt leaves no open
        // stream, so the retry's is the only one. The last row fails after its stream opened: that
        // one is closed and the retry opens a second.
        QTest::newRow("feature write failed") << -2 << 1 << 0;
        QTest::newRow("stream did not open") << -3 << 1 << 0;
        QTest::newRow("not a GigE device") << -4 << 2 << 1;
    }

    void retry_after_failed_step()
    {
        QFETCH(int, first_result);
        QFETCH(int, streams_opened);
        QFETCH(int, streams_closed);
        set_spectral_faults([&](pvsim::Faults& f) {
            // A count of 1 is used up by the first attempt, so the retry succeeds without clearing
            // it. The not_gige flag stays set until it is cleared below.
            if (first_result == -2)
                f.failing_features["ExposureTime"] = 1;
            else if (first_result == -3)
                f.stream_open_failures = 1;
            else
                f.not_gige = true;
        });
        camera = new Camera;
        QCOMPARE(camera->init_camera(), first_result);

        {
            // Not up: acquisition is refused with a line, nothing reaches the camera.
            StdoutCapture out;
            camera->start_acquisition();
            camera->stop_acquisition();
            QCOMPARE(out.lines(),
                     (QStringList{"*** spectral camera is not initialised: start of acquisition skipped ***",
                                  "*** spectral camera is not initialised: stop of acquisition skipped ***"}));
            QCOMPARE(pvsim::record(pvsim::spectral_mac).count(pvsim::EventKind::StreamEnable), 0);
        }

        set_spectral_faults([](pvsim::Faults& f) { f.not_gige = false; });
        StdoutCapture out;
        QCOMPARE(camera->init_camera(), 0);
        QCOMPARE(out.lines(), (QStringList{">>> Successfully connected to Spectral line camera", ""}));

        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        // Two calls of init_camera() but one IP configuration: the retry skips that part and only
        // connects again.
        QCOMPARE(r.count(pvsim::EventKind::IpConfiguration), 1);
        QCOMPARE(r.count(pvsim::EventKind::Connect, true), 2);
        // Two connects succeeded, yet one connection and one handle remain, so the first attempt's
        // device was both disconnected and freed.
        QCOMPARE(r.open_connections, 1);
        QCOMPARE(r.live_handles, 1);
        QCOMPARE(r.count(pvsim::EventKind::StreamOpen, true), streams_opened);
        QCOMPARE(r.count(pvsim::EventKind::StreamClose), streams_closed);

        // The camera of the retry streams.
        stop_encoder_aligned();
        camera->data_callback = logging_callback;
        camera->start_acquisition();
        QVERIFY(feed_spectral_lines(8));
        camera->stop_acquisition();
        QCOMPARE(pvsim::record(pvsim::spectral_mac).lines_lost, uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(TestSpectralRetry)
#include "tst_spectral_retry.moc"
