// The spectral capture loop on a brought-up camera: idle without trigger
// pulses, damaged buffers, a stop in the middle of a frame, and the end of
// the camera while it still acquires. Lines come from encoder pulses given
// by the test, a few at a time.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cmath>

namespace {

const QString queued = "queue buffer successfully...";
const QString pinned = pinned_line();
const QString stopped = ">>> capture thread stopped successfully";

// Changes only what the caller names and keeps the rest. The damaged-buffer test relies on this:
// its later calls must not undo the limit of four buffers.
void set_spectral_faults(const std::function<void(pvsim::Faults&)>& change)
{
    pvsim::Faults f = pvsim::faults(pvsim::spectral_mac);
    change(f);
    pvsim::set_faults(pvsim::spectral_mac, f);
}

}  // namespace

class TestSpectralLoop : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        apply_camera_settings();
        line_log.clear();
        // The follow-up callback is cleared separately, so a test that does not set one logs its
        // lines without processing them into frames.
        line_log.next = nullptr;
    }
    void cleanup() { release_camera_globals(); }

    void waits_silently_without_trigger_pulses_and_stops()
    {
        // The machine's own retrieval time-out here; the RGB loop's test
        // runs the same with the fixture's short one.
        plant.frame_retrieve_timeout_ms = PlantEndpoints().frame_retrieve_timeout_ms;
        QVERIFY(bring_up_spectral_camera());
        // The encoder must stand still before the acquisition starts; from here on lines come only
        // from pulses that a test gives.
        stop_encoder_aligned();
        camera->data_callback = logging_callback;
        StdoutCapture out;
        camera->start_acquisition();
        // The second message may be printed after start_acquisition() has returned, so the test
        // waits for it before it measures the silence.
        QVERIFY(wait_until([&] { return out.lines().size() == 2; }));
        QTest::qWait(2500);   // more than two retrieval time-outs
        QCOMPARE(out.lines(), (QStringList{queued, pinned}));
        QCOMPARE(line_log.lines.load(), 0);
        QVERIFY(camera->acquiring());

        QElapsedTimer stopping;
        stopping.start();
        camera->stop_acquisition();
        QVERIFY2(stopping.elapsed() < 5000, "a stop waits for one retrieval time-out at most");
        QCOMPARE(out.lines(), (QStringList{queued, pinned, stopped}));
        QVERIFY(!camera->acquiring());
        // Stopping has to take every buffer back from the stream, or the next start could not
        // queue the full set again.
        QCOMPARE(camera->stream->GetQueuedBufferCount(), uint32_t(0));
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        QCOMPARE(r.count(pvsim::EventKind::Command), 2);   // AcquisitionStart, AcquisitionStop
        QCOMPARE(r.of(pvsim::EventKind::Command).back().name, std::string("AcquisitionStop"));
        QCOMPARE(r.count(pvsim::EventKind::StreamDisable), 1);

        // Every start pins the loop again; the restarted loop takes lines.
        out.clear();
        camera->start_acquisition();
        QVERIFY(feed_spectral_lines(4));
        camera->stop_acquisition();
        QCOMPARE(out.lines(), (QStringList{queued, pinned, stopped}));
        // No line arrived in the first run, so the count of 4 belongs wholly to the restarted
        // loop.
        QCOMPARE(line_log.lines.load(), 4);
    }

    void damaged_buffers_are_requeued_unprocessed_data()
    {
        QTest::addColumn<bool>("short_buffers");
        QTest::addColumn<QString>("report");
        QTest::newRow("bad operation result") << false << "*** spectral line incomplete (packets missing), dropped ***";
        QTest::newRow("short line") << true << "*** spectral line short: 100 of 307200 bytes, dropped ***";
    }

    // Each round: damaged buffers, then one good line. With four buffers in
    // all, a damaged buffer that did not go back to the stream would leave
    // the later lines without one.
    void damaged_buffers_are_requeued_unprocessed()
    {
        QFETCH(bool, short_buffers);
        QFETCH(QString, report);
        // Has to come before the bring-up, which decides the number of buffers.
        set_spectral_faults([](pvsim::Faults& f) { f.queued_buffer_maximum = 4; });
        QVERIFY(bring_up_spectral_camera());
        QCOMPARE(int(camera->stream_buffers.size()), 4);
        stop_encoder_aligned();
        // The logged lines go on to the real processing, without which the frame position checked
        // below would not move.
        line_log.next = onDataCallback_acquisition;
        camera->data_callback = logging_callback;
        StdoutCapture out;
        QElapsedTimer elapsed;
        elapsed.start();
        camera->start_acquisition();

        // The first round needs all four buffers: three damaged and one good. Nine damaged ones in
        // total are more than twice the buffers there are, so even a few that were not returned
        // would bring the loop to a halt.
        const int damaged_per_round[] = {3, 2, 2, 2};
        int good = 0;
        for (int damaged : damaged_per_round) {
            // The encoder stands still and the previous round is finished, so the new fault meets
            // the first line of this round and not a late one of the last.
            set_spectral_faults([&](pvsim::Faults& f) {
                if (short_buffers) {
                    f.short_buffer_next = damaged;
                    f.short_buffer_size = 100;
                } else {
                    f.bad_result_next = damaged;
                }
            });
            // Gives pulses for the damaged lines plus the good one behind them, so four lines in
            // the first round and three in each later one.
            pvsim::encoder_advance((damaged + 1) * pulses_per_spectral_line);
            ++good;
            QVERIFY(wait_until([&] { return line_log.lines.load() == good; }));
        }
        // Whole seconds since before the start. They bound the number of reports: one at once and
        // at most one more for each second.
        const qint64 seconds = elapsed.elapsed() / 1000;
        // Only the good lines took a frame position.
        QCOMPARE(spectral_frames->position(), good);
        camera->stop_acquisition();
        // Stopping gives up the frame that was begun, so the position returns to 0.
        QCOMPARE(spectral_frames->position(), 0);

        // Blocks are numbered from 1. Three damaged ones make the first good block number 4, and
        // each later round of two damaged and one good adds 3.
        QCOMPARE(line_log.taken_block_ids(), (std::vector<uint64_t>{4, 7, 10, 13}));
        QCOMPARE(pvsim::record(pvsim::spectral_mac).lines_lost, uint64_t(0));
        const QStringList reports = lines_starting(out.lines(), "*** ");
        if (report.isEmpty()) {
            QVERIFY(reports.isEmpty());
        } else {
            // At most one report a second, the first at once.
            QVERIFY(!reports.isEmpty());
            // Only the first report must match in full. Later ones may carry more text behind it,
            // so they are checked by their beginning.
            QCOMPARE(reports.first(), report);
            QVERIFY(reports.size() <= 1 + seconds);
            for (const QString& line : reports)
                QVERIFY(line.startsWith(report));
        }
    }

    // A frame cut short by a stop is never published; the first frame after
    // the restart holds 256 lines taken after it, corrected, in order.
    void stop_mid_frame_then_restart()
    {
        QVERIFY(bring_up_spectral_camera());
        stop_encoder_aligned();
        line_log.next = onDataCallback_acquisition;
        camera->data_callback = logging_callback;
        StdoutCapture out;
        camera->start_acquisition();
        // 100 of the 256 lines of a frame, so the stop comes with a frame begun and nothing to
        // publish.
        QVERIFY(feed_spectral_lines(100));
        camera->stop_acquisition();
        QCOMPARE(ready_to_send.available(), 0);
        QCOMPARE(spectral_frames->ring().waiting_count(), 0);

        camera->start_acquisition();
        // The 100 earlier lines and these 256 would fill one frame even if the old ones were kept,
        // so the count of frames proves little. The positions and samples compared below show
        // which lines the frame holds.
        QVERIFY(feed_spectral_lines(256));
        QVERIFY(wait_until([] { return ready_to_send.available() == 1; }));
        camera->stop_acquisition();
        QCOMPARE(lines_starting(out.lines(), "running on "), (QStringList{pinned, pinned}));

        const std::vector<int64_t> positions = line_log.taken_positions();
        QCOMPARE(int(positions.size()), 356);
        const int64_t restart = positions[100];
        QVERIFY(restart > positions[99]);
        // Equal steps from the first line after the restart show that no line was lost or doubled
        // within the frame.
        for (int k = 0; k < 256; ++k)
            QCOMPARE(positions[size_t(100 + k)], restart + k * pulses_per_spectral_line);

        PublishedFrame frame;
        QVERIFY(spectral_frames->ring().take(frame));
        QVERIFY(!frame.dropped());
        // The frame that was cut short must not have used up a sequence number.
        QCOMPARE(frame.sequence, uint64_t(0));
        QCOMPARE(spectral_frames->ring().waiting_count(), 0);
        const float* got = reinterpret_cast<const float*>(frame.data);
        const uint16_t* composite = reinterpret_cast<const uint16_t*>(spectral_frames->composite().take_latest());
        QVERIFY(composite);
        const std::vector<int> rows = selected_rows(two_regions);
        // Renders the expected lines from the same scene and the same selected rows, independently
        // of the capture loop. Each call fills all 150 rows of one line.
        belt::SpectralRenderer renderer(pvsim::scene(), rows);
        std::vector<uint16_t> raw(rows.size() * 1024);
        const int bands[] = {3, 120};
        for (int line = 0; line < 256; ++line) {
            renderer.render(restart + line * pulses_per_spectral_line, pvsim::View::Belt, raw.data());
            for (int j = 0; j < 2; ++j) {
                for (int s = 0; s < 1024; ++s) {
                    // Neutral references until any are loaded: black 0, white 4095.
                    const float expected = float(raw[size_t(bands[j]) * 1024 + s]) / (4095.0f + 1e-8f);
                    const float value = got[(size_t(line) * 2 + size_t(j)) * 1024 + size_t(s)];
                    if (std::abs(value - expected) > 1e-6f)
                        QFAIL(qPrintable(QString("line %1 band %2 sample %3: %4, expected %5")
                                             .arg(line).arg(bands[j]).arg(s).arg(value).arg(expected)));
                }
            }
            const uint16_t* pixel = composite + size_t(line) * 1024 * 3;
            // The composite holds the raw counts without the division by the references, so it is
            // compared for equality. Every 97th sample is enough to catch a shift or swapped
            // channels.
            for (int s = 0; s < 1024; s += 97) {
                QCOMPARE(pixel[3 * s], raw[size_t(R) * 1024 + size_t(s)]);
                QCOMPARE(pixel[3 * s + 1], raw[size_t(G) * 1024 + size_t(s)]);
                QCOMPARE(pixel[3 * s + 2], raw[size_t(B) * 1024 + size_t(s)]);
            }
        }
        // The frame data belongs to the ring, so the slot is given back only after the last
        // comparison has read it.
        spectral_frames->ring().release(frame);
    }

    void destructor_stops_running_acquisition()
    {
        QVERIFY(bring_up_spectral_camera());
        stop_encoder_aligned();
        camera->data_callback = logging_callback;
        camera->start_acquisition();
        // Waiting for eight lines makes sure that the loop is running and its start messages are
        // out before the capture begins.
        QVERIFY(feed_spectral_lines(8));
        StdoutCapture out;
        delete camera;
        // Cleared at once so that cleanup() does not meet a pointer to the deleted camera.
        camera = nullptr;
        QCOMPARE(out.lines(), (QStringList{stopped, ">>> close and free lstream >>>",
                                           ">>> disconnect and free camera device >>>"}));
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        // Buffers have to be taken back from the stream before they are freed, and this counter
        // shows when that order is broken.
        QCOMPARE(r.buffers_freed_while_queued, uint64_t(0));
        QCOMPARE(r.live_handles, 0);
        QCOMPARE(r.open_connections, 0);
        const std::vector<pvsim::Event>& e = r.events;
        // Finds the first event of a kind, or the end of the record if there is none. A missing
        // disable or close then fails the order checks, and a missing disconnect already shows in
        // open_connections.
        auto at = [&](pvsim::EventKind kind) {
            return std::find_if(e.begin(), e.end(), [&](const pvsim::Event& x) { return x.kind == kind; });
        };
        QVERIFY(at(pvsim::EventKind::StreamDisable) < at(pvsim::EventKind::StreamClose));
        QVERIFY(at(pvsim::EventKind::StreamClose) < at(pvsim::EventKind::Disconnect));
    }
};

QTEST_GUILESS_MAIN(TestSpectralLoop)
#include "tst_spectral_loop.moc"
