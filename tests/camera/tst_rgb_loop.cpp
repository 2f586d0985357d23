// The RGB capture loop: whole frames into the frame slots in order, one
// count and one signal each; damaged buffers publish nothing; idle without
// trigger pulses; the end of the camera while it acquires.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

namespace {

const QString queued = "queue buffer successfully...";
const QString stopped = ">>>rgb capture thread stopped successfully";

void set_rgb_faults(const std::function<void(pvsim::Faults&)>& change)
{
    pvsim::Faults f = pvsim::faults(pvsim::rgb_mac);
    change(f);
    pvsim::set_faults(pvsim::rgb_mac, f);
}

// What the camera delivers for the frame of 1024 lines from `first_line`.
std::vector<uint8_t> rendered_frame(int64_t first_line)
{
    // Renders straight from the simulated scene, without camera, stream or frame slots, so that a
    // delivered frame can be compared with it byte for byte.
    belt::RgbRenderer renderer(pvsim::scene());
    std::vector<int64_t> lines(1024);
    for (int i = 0; i < 1024; ++i)
        lines[size_t(i)] = first_line + i;
    std::vector<uint8_t> frame(rgb_frame_bytes);
    renderer.render_lines(lines.data(), 1024, pvsim::View::Belt, frame.data());
    return frame;
}

// The frames the display was told of. Recorded on the capture thread, as
// the signal is emitted: a queued delivery would go through Qt's event
// queue, whose locking ThreadSanitizer cannot see in an uninstrumented Qt.
struct ShownFrames {
    // Ties the connection to this object's lifetime: Qt drops it when the context is destroyed, so
    // the lambda is not called for a recorder that is gone.
    QObject context;
    std::mutex mutex;
    std::vector<uint8_t*> list;
    explicit ShownFrames(RGB_Camera* camera)
    {
        QObject::connect(
            camera, &RGB_Camera::send_rgbdata_to_ui, &context,
            [this](uint8_t* data) {
                std::lock_guard<std::mutex> lock(mutex);
                list.push_back(data);
            },
            Qt::DirectConnection);
    }
    // Returns a copy made under the lock, because the capture thread may append while the test is
    // looking at the list.
    std::vector<uint8_t*> frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

}  // namespace

class TestRgbLoop : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        // Set before bring-up and kept short because a stop may have to wait out one retrieval;
        // with 100 ms the tests stay quick.
        plant.frame_retrieve_timeout_ms = 100;
        rgb_camera = new RGB_Camera;
        QCOMPARE(rgb_camera->init_camera(), 0);
        // The encoder rests on a frame boundary, so frame k of a test starts at line start_line +
        // k * 1024.
        start_line = stop_encoder_aligned();
    }
    void cleanup() { release_camera_globals(); }

    void waits_silently_without_trigger_pulses_and_stops()
    {
        StdoutCapture out;
        rgb_camera->start_acquisition();
        // 2 x 100 + 500 = 700 ms, long enough for the loop to time out several times.
        QTest::qWait(2 * plant.frame_retrieve_timeout_ms + 500);   // more than two retrieval time-outs
        // Time-outs without trigger pulses are normal, so nothing may follow the line printed at
        // the start.
        QCOMPARE(out.lines(), QStringList{queued});
        QCOMPARE(ready_to_send_rgb.available(), 0);
        QElapsedTimer stopping;
        stopping.start();
        rgb_camera->stop_acquisition();
        QVERIFY2(stopping.elapsed() < 5000, "a stop waits for one retrieval time-out at most");
        QCOMPARE(out.lines(), (QStringList{queued, stopped}));
        // Stopping must take back all buffers handed to the stream; none may remain queued.
        QCOMPARE(rgb_camera->stream->GetQueuedBufferCount(), uint32_t(0));
        const pvsim::DeviceRecord r = pvsim::record(pvsim::rgb_mac);
        QCOMPARE(r.of(pvsim::EventKind::Command).back().name, std::string("AcquisitionStop"));
        QCOMPARE(r.count(pvsim::EventKind::StreamDisable), 1);
    }

    void three_frames_in_order()
    {
        // Connected before the start, so that the first frame cannot slip past the recorder.
        ShownFrames shown(rgb_camera);
        StdoutCapture out;
        rgb_camera->start_acquisition();
        pvsim::encoder_advance(3 * pulses_per_rgb_frame);
        QVERIFY(wait_until([] { return ready_to_send_rgb.available() == 3; }));
        // Counting a frame and telling the display are separate steps on the capture thread, so
        // each is waited for on its own.
        QVERIFY(wait_until([&] { return shown.frames().size() == 3; }));
        rgb_camera->stop_acquisition();
        // Checked again after the stop, when no more frames can come: the count must still be
        // three.
        QCOMPARE(ready_to_send_rgb.available(), 3);
        QCOMPARE(out.lines(), (QStringList{queued, stopped}));

        for (int k = 0; k < 3; ++k) {
            PublishedFrame frame;
            QVERIFY(rgb_frames->take(frame));
            QVERIFY(!frame.dropped());
            QCOMPARE(frame.sequence, uint64_t(k));
            // The display gets the address of the slot itself and not of a copy.
            QCOMPARE(shown.frames()[size_t(k)], frame.data);
            // The third frame, k = 2, must start 2048 lines after start_line; a lost or repeated
            // frame would shift the content.
            const std::vector<uint8_t> expected = rendered_frame(start_line + k * 1024);
            QVERIFY2(std::memcmp(frame.data, expected.data(), rgb_frame_bytes) == 0,
                     qPrintable(QString("frame %1 is not the camera's").arg(k)));
            rgb_frames->release(frame);
        }
        QCOMPARE(rgb_frames->waiting_count(), 0);
    }

    // Nobody takes frames: every frame is counted, the slots keep the newest
    // ones (the oldest becomes a dropped entry), and the display is told of
    // each frame as it is published with its data.
    void full_ring_counts_every_frame_and_shows_kept_ones()
    {
        ShownFrames shown(rgb_camera);
        rgb_camera->start_acquisition();
        // One frame more than there are slots, so exactly one old frame has to give way.
        pvsim::encoder_advance((rgb_frame_slots + 1) * pulses_per_rgb_frame);
        QVERIFY(wait_until([] { return ready_to_send_rgb.available() == rgb_frame_slots + 1; }));
        rgb_camera->stop_acquisition();
        QCOMPARE(ready_to_send_rgb.available(), rgb_frame_slots + 1);
        QCOMPARE(rgb_frames->dropped_count(), uint64_t(1));
        // The oldest frame was shown too, since its slot was reused only after it had been
        // published.
        QCOMPARE(int(shown.frames().size()), rgb_frame_slots + 1);
        for (int k = 0; k <= rgb_frame_slots; ++k) {
            PublishedFrame frame;
            QVERIFY(rgb_frames->take(frame));
            QCOMPARE(frame.sequence, uint64_t(k));
            // The entry that lost its data keeps its place and number, so the semaphore count
            // still matches the number of entries to take.
            QCOMPARE(frame.dropped(), k == 0);
            if (!frame.dropped())
                QCOMPARE(shown.frames()[size_t(k)], frame.data);
            // Dropped entries are released like the others.
            rgb_frames->release(frame);
        }
    }

    void damaged_frame_publishes_nothing_data()
    {
        QTest::addColumn<bool>("short_buffers");
        QTest::addColumn<QString>("report");
        QTest::newRow("bad operation result") << false << "*** RGB frame incomplete (packets missing), dropped ***";
        QTest::newRow("short frame") << true << "*** RGB frame short: 1000 of 12582912 bytes, dropped ***";
    }

    // Damaged frames, then a good one: the damaged ones keep their places on
    // the belt as entries without data (lost), only the good one has data
    // and is shown; the damaged ones were handled before it.
    void damaged_frame_publishes_nothing()
    {
        QFETCH(bool, short_buffers);
        QFETCH(QString, report);
        set_rgb_faults([&](pvsim::Faults& f) {
            if (short_buffers) {
                f.short_buffer_next = 3;
                f.short_buffer_size = 1000;
            } else {
                f.bad_result_next = 3;
            }
        });
        ShownFrames shown(rgb_camera);
        StdoutCapture out;
        QElapsedTimer elapsed;
        elapsed.start();
        rgb_camera->start_acquisition();
        pvsim::encoder_advance(4 * pulses_per_rgb_frame);
        QVERIFY(wait_until([] { return ready_to_send_rgb.available() == 4; }));
        QVERIFY(wait_until([&] { return shown.frames().size() == 1; }));
        const qint64 seconds = elapsed.elapsed() / 1000;
        rgb_camera->stop_acquisition();
        QCOMPARE(ready_to_send_rgb.available(), 4);
        QCOMPARE(shown.frames().size(), size_t(1));
        QCOMPARE(rgb_frames->waiting_count(), 4);
        PublishedFrame frame;
        for (int64_t place = 0; place < 3; ++place) {
            QVERIFY(rgb_frames->take(frame));
            QVERIFY(frame.dropped() && frame.tag.lost);
            QCOMPARE(frame.tag.place, place);
        }
        QCOMPARE(rgb_frames->dropped_count(), uint64_t(0));
        QVERIFY(rgb_frames->take(frame));
        QCOMPARE(frame.tag.place, int64_t(3));
        QVERIFY(!frame.tag.lost);
        const std::vector<uint8_t> expected = rendered_frame(start_line + 3 * 1024);
        QVERIFY(std::memcmp(frame.data, expected.data(), rgb_frame_bytes) == 0);
        rgb_frames->release(frame);

        const QStringList reports = lines_starting(out.lines(), "*** ");
        if (report.isEmpty()) {
            QVERIFY(reports.isEmpty());
        } else {
            QVERIFY(!reports.isEmpty());
            QCOMPARE(reports.first(), report);
            QVERIFY(reports.size() <= 1 + seconds);
        }
    }

    void destructor_stops_running_acquisition()
    {
        rgb_camera->start_acquisition();
        pvsim::encoder_advance(pulses_per_rgb_frame);
        QVERIFY(wait_until([] { return ready_to_send_rgb.available() == 1; }));
        // Starts after the acquisition is running, so the line about queued buffers is not part of
        // what is compared.
        StdoutCapture out;
        delete rgb_camera;
        rgb_camera = nullptr;
        // The order is the point: the capture thread uses the stream, so it has to end before the
        // stream is closed, and the stream goes before the device.
        QCOMPARE(out.lines(), (QStringList{stopped, ">>> rgb_camera: close and free lstream >>>",
                                           ">>> rgb_camera: disconnect and free camera device >>>"}));
        const pvsim::DeviceRecord r = pvsim::record(pvsim::rgb_mac);
        // A buffer freed while the stream still holds it would be counted here, so the queue must
        // be emptied before the buffers are deleted.
        QCOMPARE(r.buffers_freed_while_queued, uint64_t(0));
        QCOMPARE(r.live_handles, 0);
        QCOMPARE(r.open_connections, 0);
    }

private:
    int64_t start_line = 0;
};

QTEST_GUILESS_MAIN(TestRgbLoop)
#include "tst_rgb_loop.moc"
