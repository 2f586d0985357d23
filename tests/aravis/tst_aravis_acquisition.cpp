// Acquisition over real UDP through the program's capture loops: lines with
// the peer's pattern, stop, drain and restart; no pulses, no lines; a stop
// while every buffer is queued; whole RGB frames.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <PvAravis.h>
#include <PvBuffer.h>

#include <QtTest>

#include <set>

namespace {

const QString stopped = ">>> capture thread stopped successfully";
const QString rgb_stopped = ">>>rgb capture thread stopped successfully";

// RGB frames as the capture loop shows them, checked on its own thread
// while the slot is still the one just published: byte i of frame k is
// (i + k) & 0xff.
struct ShownFrames {
    std::atomic<int> frames{0};
    std::atomic<int> damaged{0};
};
ShownFrames shown;

}  // namespace

class TestAravisAcquisition : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;
    Peer rgb_;

    uint32_t held(PvStream* stream) { return stream->GetQueuedBufferCount(); }

private slots:
    void initTestCase()
    {
        const QString failure = start_peers_and_cameras(responder_, spectral_, &rgb_);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QObject::connect(
            rgb_camera, &RGB_Camera::send_rgbdata_to_ui, rgb_camera,
            [](uint8_t* frame) {
                const unsigned k = frame[0];
                bool intact = true;
                for (size_t i = 0; i < rgb_frame_bytes; i += 4093)
                    intact = intact && frame[i] == ((i + k) & 0xff);
                shown.damaged.fetch_add(intact ? 0 : 1);
                shown.frames.fetch_add(1);
            },
            Qt::DirectConnection);
    }
    void cleanupTestCase() { release_camera_globals(); }
    void init() { reset_line_log(); }
    // A failed check leaves the test early: no pulses for the next one.
    void cleanup()
    {
        spectral_.set_rate(0);
        rgb_.set_rate(0);
        if (camera->acquiring())
            camera->stop_acquisition();
        rgb_camera->stop_acquisition();
        camera->data_callback = checking_callback;
    }

    void lines_arrive_stop_drains_and_restart_streams_again()
    {
        spectral_.set_rate(300);
        for (int run = 0; run < 2; ++run) {
            StdoutCapture out;
            reset_line_log();
            camera->start_acquisition();
            QVERIFY(wait_until([] { return line_log.lines.load() >= 150; }));
            QCOMPARE(spectral_.get("AcquisitionCommandRegister"), QString("1"));
            QCOMPARE(spectral_.get("TLParamsLocked"), QString("1"));
            camera->stop_acquisition();
            QVERIFY(out.lines().contains(stopped));
            QVERIFY(!camera->acquiring());
            QCOMPARE(held(camera->stream), uint32_t(0));
            QCOMPARE(spectral_.get("AcquisitionCommandRegister"), QString("0"));
            QCOMPARE(spectral_.get("TLParamsLocked"), QString("0"));
            QCOMPARE(line_log.damaged.load(), 0);
            QCOMPARE(line_log.block_steps_other_than_one.load(), 0);
        }
        spectral_.set_rate(0);
    }

    void a_buffer_requeued_over_the_same_memory_is_not_wrapped_again()
    {
        // The RGB buffers are larger than the frame Aravis receives into
        // them. Nothing takes frames here: once the frame slots are full,
        // every buffer goes back to the stream over the memory it had.
        const int buffers = int(rgb_camera->stream_buffers.size());
        const uint64_t fills = rgb_.fills();
        rgb_.set_rate(20 * 1024);
        rgb_camera->start_acquisition();
        QVERIFY(wait_until([&] { return rgb_.fills() - fills >= uint64_t(3 * buffers); }, 60000));
        const uint64_t settled = pvarv::wrappers_made();
        const uint64_t later = rgb_.fills();
        QVERIFY(wait_until([&] { return rgb_.fills() - later >= uint64_t(2 * buffers); }, 60000));
        const uint64_t made = pvarv::wrappers_made() - settled;
        rgb_.set_rate(0);
        rgb_camera->stop_acquisition();
        QCOMPARE(made, uint64_t(0));
    }

    void without_pulses_no_line_comes_and_the_stop_is_prompt()
    {
        StdoutCapture out;
        const uint64_t fills = spectral_.fills();
        camera->start_acquisition();
        QTest::qWait(plant.frame_retrieve_timeout_ms * 5 / 2);   // more than two retrieval time-outs
        QCOMPARE(spectral_.fills(), fills);
        QCOMPARE(line_log.lines.load(), 0);
        QVERIFY(camera->acquiring());
        QElapsedTimer stopping;
        stopping.start();
        camera->stop_acquisition();
        QVERIFY2(stopping.elapsed() < 5000, "a stop waits one retrieval time-out at most");
        QVERIFY(out.lines().contains(stopped));
        // Every buffer was queued when the stop came: all came back.
        QCOMPARE(held(camera->stream), uint32_t(0));
    }

    void buffers_given_back_at_a_stop_stream_again()
    {
        camera->start_acquisition();
        camera->stop_acquisition();
        QCOMPARE(held(camera->stream), uint32_t(0));
        spectral_.set_rate(400);
        camera->start_acquisition();
        // More lines than buffers: every buffer went round again.
        QVERIFY(wait_until([] { return line_log.lines.load() >= 200; }));
        camera->stop_acquisition();
        spectral_.set_rate(0);
        QCOMPARE(held(camera->stream), uint32_t(0));
        QCOMPARE(line_log.damaged.load(), 0);
    }

    void queued_buffers_come_back_once_each_as_aborted()
    {
        // What the capture loop's end sequence relies on, seen directly.
        PvStream* stream = camera->stream;
        for (PvBuffer* b : camera->stream_buffers)
            QVERIFY(stream->QueueBuffer(b).IsOK());
        camera->device->StreamEnable();
        camera->acquisition_start->Execute();
        QCOMPARE(held(stream), uint32_t(camera->stream_buffers.size()));
        camera->acquisition_stop->Execute();
        camera->device->StreamDisable();
        QVERIFY(stream->AbortQueuedBuffers().IsOK());
        std::set<PvBuffer*> back;
        while (held(stream) > 0) {
            PvBuffer* buffer = nullptr;
            PvResult operation;
            QVERIFY(stream->RetrieveBuffer(&buffer, &operation, 1000).IsOK());
            QCOMPARE(operation.GetCode(), PvResult::ABORTED);
            QVERIFY(back.insert(buffer).second);
        }
        QCOMPARE(back.size(), camera->stream_buffers.size());
        PvBuffer* none = nullptr;
        PvResult operation;
        QCOMPARE(stream->RetrieveBuffer(&none, &operation, 100).GetCode(), PvResult::TIMEOUT);
    }

    void a_stop_from_the_capture_thread_itself_ends_the_loop()
    {
        // As a reference capture does when its last line is in.
        static std::atomic<int> seen{0};
        seen = 0;
        camera->data_callback = [](uint8_t*, unsigned long, unsigned long) -> long {
            if (seen.fetch_add(1) == 20)
                camera->stop_acquisition();
            return 0;
        };
        spectral_.set_rate(300);
        camera->start_acquisition();
        QVERIFY(wait_until([] { return !camera->acquiring(); }));
        spectral_.set_rate(0);
        QVERIFY(seen.load() >= 21);
        camera->data_callback = checking_callback;
        QCOMPARE(held(camera->stream), uint32_t(0));
    }

    void a_packet_size_set_after_the_stream_opened_is_followed()
    {
        // A camera's packet size can change after the stream is open (the
        // bring-up negotiates it then); the lines must still be laid out right.
        QVERIFY(camera->parameters->SetIntegerValue("GevSCPSPacketSize", 8192).IsOK());
        QCOMPARE(spectral_.get("GevSCPSPacketSize"), QString("8192"));
        spectral_.set_rate(300);
        camera->start_acquisition();
        QVERIFY(wait_until([] { return line_log.lines.load() >= 100; }));
        camera->stop_acquisition();
        QCOMPARE(line_log.damaged.load(), 0);
        QCOMPARE(spectral_.get("GevSCPHostPort"),
                 QString::number(dynamic_cast<PvStreamGEV*>(camera->stream)->GetLocalPort()));
    }

    void rgb_frames_arrive_whole_and_stop()
    {
        shown.frames = 0;
        shown.damaged = 0;
        ready_to_send_rgb.tryAcquire(ready_to_send_rgb.available());
        rgb_.set_rate(4 * 1024);   // four frames a second
        StdoutCapture out;
        rgb_camera->start_acquisition();
        QVERIFY(wait_until([] { return ready_to_send_rgb.available() >= 6; }));
        rgb_camera->stop_acquisition();
        rgb_.set_rate(0);
        QVERIFY(out.lines().contains(rgb_stopped));
        QCOMPARE(held(rgb_camera->stream), uint32_t(0));
        QVERIFY(shown.frames.load() >= 1);
        QCOMPARE(shown.damaged.load(), 0);
        QCOMPARE(rgb_.get("AcquisitionCommandRegister"), QString("0"));
    }
};

ARAVIS_TEST_MAIN(TestAravisAcquisition)
#include "tst_aravis_acquisition.moc"
