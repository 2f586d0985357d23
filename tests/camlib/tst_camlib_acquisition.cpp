// Acquisition: encoder triggers, free-running rates, lost lines, faults on
// delivered buffers, and a capture loop on its own thread against
// feature writes from another.

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <thread>

#include "camlib_rig.h"

// Runs the simulated cameras through whole acquisitions and checks which buffers arrive, in what
// order and from which belt position. Most tests connect a Rig, set the trigger, queue buffers,
// move the encoder by a known number of pulses and compare the buffers with the simulator's line
// counters. Faults are set before connecting. Two tests add a thread of their own that retrieves
// and requeues buffers while the main thread waits or writes features. The metatypes let strings
// and bool lists be columns of the test tables.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<bool>)

namespace {

// Retrieves until `count` buffers came or a retrieval timed out.
std::vector<PvBuffer*> collect(PvStream* stream, int count, uint32_t timeout_ms = 2000)
{
    // The buffers stay owned by the rig and are not requeued, so each one collected is missing
    // from the stream until the caller queues it again. The timeout applies to each retrieval, not
    // to the whole call.
    std::vector<PvBuffer*> got;
    while (int(got.size()) < count) {
        PvBuffer* b = nullptr;
        PvResult op;
        // Only the retrieval is checked here. A buffer whose operation result is bad is collected
        // like any other.
        if (!stream->RetrieveBuffer(&b, &op, timeout_ms).IsOK())
            break;
        got.push_back(b);
    }
    return got;
}

// Demands a timeout, so any other error counts as a failure too. When it returns true it has
// waited the full time; a buffer that does arrive is taken out of the stream.
bool nothing_arrives(PvStream* stream, uint32_t timeout_ms)
{
    PvBuffer* b = nullptr;
    PvResult op;
    return stream->RetrieveBuffer(&b, &op, timeout_ms).GetCode() == PvResult::TIMEOUT;
}

}  // namespace

// Each test builds its own Rig, whose destructor releases stream and device, so no cleanup slot is
// needed.
class TestAcquisition : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        // Parks the encoder on a multiple of 1024, so the pulse counts in the tests start from a
        // frame boundary.
        stop_encoder_aligned();
    }

    void triggered_camera_without_pulses_delivers_nothing_data()
    {
        QTest::addColumn<std::string>("mac");
        QTest::newRow("spectral") << std::string(pvsim::spectral_mac);
        QTest::newRow("rgb") << std::string(pvsim::rgb_mac);
    }

    void triggered_camera_without_pulses_delivers_nothing()
    {
        QFETCH(std::string, mac);
        Rig rig;
        QVERIFY(rig.connect(mac));
        if (mac == pvsim::rgb_mac)
            rig.trigger_rgb();
        else
            rig.trigger_spectral(16);
        rig.make_buffers(4);
        rig.start();
        QVERIFY(nothing_arrives(rig.stream.get(), 300));
        QCOMPARE(pvsim::record(mac).lines_delivered, uint64_t(0));
        // All four buffers come back, so none was filled or lost while the camera waited for
        // pulses.
        QCOMPARE(rig.stop_and_drain(), 4);
    }

    void pulses_per_buffer_data()
    {
        QTest::addColumn<std::string>("mac");
        QTest::addColumn<int>("pulses");
        QTest::addColumn<int>("buffers");
        QTest::addColumn<int>("lines_per_buffer");
        QTest::newRow("spectral, 1 line per 4 pulses") << std::string(pvsim::spectral_mac) << 256 << 64 << 1;
        // A spectral line is taken on the first pulse of each group of four: 10 pulses give lines
        // at offsets 0, 4 and 8, and the last two pulses add nothing more.
        QTest::newRow("spectral, remainder waits") << std::string(pvsim::spectral_mac) << 10 << 3 << 1;
        QTest::newRow("rgb, 1 buffer per 1024 pulses") << std::string(pvsim::rgb_mac) << 2048 << 2 << 1024;
        // An RGB buffer is delivered only when all its 1024 lines are in, so 1500 pulses give one
        // buffer and the other 476 lines wait.
        QTest::newRow("rgb, partial frame waits") << std::string(pvsim::rgb_mac) << 1500 << 1 << 1024;
    }

    void pulses_per_buffer()
    {
        QFETCH(std::string, mac);
        QFETCH(int, pulses);
        QFETCH(int, buffers);
        QFETCH(int, lines_per_buffer);
        Rig rig;
        QVERIFY(rig.connect(mac));
        const bool rgb = mac == pvsim::rgb_mac;
        if (rgb)
            rig.trigger_rgb();
        else
            rig.trigger_spectral(16);
        // 64 buffers cover the longest spectral row without requeueing, which is why no line may
        // be lost below.
        rig.make_buffers(rgb ? 4 : 64);
        rig.start();
        const int64_t start = pvsim::encoder_position();
        pvsim::encoder_advance(pulses);
        const std::vector<PvBuffer*> got = collect(rig.stream.get(), buffers);
        QCOMPARE(int(got.size()), buffers);
        // Together with the count above this pins the number exactly: the expected buffers came,
        // and not one more.
        QVERIFY(nothing_arrives(rig.stream.get(), 200));
        // Pulses between the starts of two buffers: one spectral line every 4 pulses, or one RGB
        // frame of 1024 lines at a pulse each.
        const int step = rgb ? 1024 : 4;
        for (int i = 0; i < buffers; ++i)
            QCOMPARE(pvsim::belt_position(mac, got[std::size_t(i)]->GetBlockID()),
                     std::optional<int64_t>(start + int64_t(i) * step));
        const pvsim::DeviceRecord r = pvsim::record(mac);
        // The record counts lines, not buffers: two RGB buffers count as 2048.
        QCOMPARE(r.lines_delivered, uint64_t(buffers * lines_per_buffer));
        QCOMPARE(r.lines_lost, uint64_t(0));
    }

    void pulses_on_another_line_are_not_seen()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(16);
        // Overrides the Line0 set by trigger_spectral(); with that source the 64 pulses below
        // would give 16 lines.
        rig.params->SetEnumValue("TriggerSource", "Line1");
        rig.make_buffers(4);
        rig.start();
        pvsim::encoder_advance(64);
        QVERIFY(nothing_arrives(rig.stream.get(), 200));
    }

    void acquisition_needs_stream_enable_and_start_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("start");
        QTest::newRow("neither") << false << false;
        QTest::newRow("only StreamEnable") << true << false;
        // The case with both calls is missing on purpose of this table, as the other tests stream
        // that way.
        QTest::newRow("only AcquisitionStart") << false << true;
    }

    void acquisition_needs_stream_enable_and_start()
    {
        QFETCH(bool, enable);
        QFETCH(bool, start);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(16);
        rig.make_buffers(4);
        // Does by hand what Rig::start() does in one go, so that each of the two calls can be left
        // out.
        rig.queue_all();
        if (enable)
            rig.device->StreamEnable();
        if (start)
            rig.params->ExecuteCommand("AcquisitionStart");
        pvsim::encoder_advance(64);
        QVERIFY(nothing_arrives(rig.stream.get(), 200));
    }

    void lines_without_a_queued_buffer_are_lost()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(16);
        rig.make_buffers(2);
        rig.start();
        pvsim::encoder_advance(40);   // 10 lines, 2 buffers
        std::vector<PvBuffer*> got = collect(rig.stream.get(), 2);
        QCOMPARE(int(got.size()), 2);
        // Polled, because the simulator may still be working through the pulses when the second
        // buffer is retrieved. 10 lines less 2 buffers leaves 8 lost.
        QTRY_COMPARE(pvsim::record(pvsim::spectral_mac).lines_lost, uint64_t(8));
        // Requeued buffers take the next lines; block IDs went on counting the lost ones.
        for (PvBuffer* b : got)
            rig.stream->QueueBuffer(b);
        pvsim::encoder_advance(4);
        got = collect(rig.stream.get(), 1);
        QCOMPARE(int(got.size()), 1);
        // IDs start at 1 and the first ten lines used 1 to 10, including the eight that were lost,
        // so the next one is 11. The program can therefore see a loss as a gap in the IDs.
        QCOMPARE(got[0]->GetBlockID(), uint64_t(11));
    }

    void stop_ends_delivery_and_restart_begins_anew()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::rgb_mac));
        rig.trigger_rgb();
        rig.make_buffers(2);
        rig.start();
        // 500 pulses are fewer than the 1024 a frame needs, so no buffer is complete at the stop.
        pvsim::encoder_advance(500);   // half a frame, then stop
        QTest::qWait(50);
        // The half-filled buffer is returned along with the untouched one.
        QCOMPARE(rig.stop_and_drain(), 2);
        // Pulses after the stop must leave no trace, neither as a buffer nor in the frame that
        // begins after the restart.
        pvsim::encoder_advance(2000);
        QVERIFY(nothing_arrives(rig.stream.get(), 100));
        const int64_t restart = pvsim::encoder_position();
        rig.start();
        // Exactly one frame of pulses. Had the 500 old lines been kept, the buffer would have been
        // full after 524 and its position would lie before the restart.
        pvsim::encoder_advance(1024);
        std::vector<PvBuffer*> got = collect(rig.stream.get(), 1);
        QCOMPARE(int(got.size()), 1);
        QCOMPARE(pvsim::belt_position(pvsim::rgb_mac, got[0]->GetBlockID()), std::optional<int64_t>(restart));
    }

    void free_run_follows_the_rate_data()
    {
        QTest::addColumn<std::string>("mac");
        QTest::addColumn<std::string>("rate_feature");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("lines_per_buffer");
        QTest::newRow("spectral 100 lines/s") << std::string(pvsim::spectral_mac)
                                              << std::string("AcquisitionFrameRate") << 100.0 << 1;
        QTest::newRow("spectral 1000 lines/s") << std::string(pvsim::spectral_mac)
                                               << std::string("AcquisitionFrameRate") << 1000.0 << 1;
        QTest::newRow("rgb 20480 lines/s") << std::string(pvsim::rgb_mac) << std::string("AcquisitionLineRate")
                                           << 20480.0 << 1024;
    }

    // Liveness with generous bounds: about rate x 1 s lines in one second.
    void free_run_follows_the_rate()
    {
        QFETCH(std::string, mac);
        QFETCH(std::string, rate_feature);
        QFETCH(double, rate);
        QFETCH(int, lines_per_buffer);
        Rig rig;
        QVERIFY(rig.connect(mac));
        // With the trigger off the camera runs at its own rate; the encoder stays stopped
        // throughout.
        rig.params->SetEnumValue(mac == pvsim::rgb_mac ? "LineTriggerMode" : "TriggerMode", "Off");
        if (mac == pvsim::spectral_mac)
            write_regions(rig.params, {0, 16});   // cheap lines: the rate is what counts
        QVERIFY(rig.params->SetFloatValue(rate_feature, rate).IsOK());
        rig.make_buffers(mac == pvsim::rgb_mac ? 16 : 64);
        rig.start();
        std::atomic<bool> stop{false};
        // Hands buffers back at once so that the stream does not run dry. The 100 ms timeout
        // bounds how long the thread takes to notice the stop flag.
        std::thread recycle([&] {
            while (!stop) {
                PvBuffer* b = nullptr;
                PvResult op;
                if (rig.stream->RetrieveBuffer(&b, &op, 100).IsOK())
                    rig.stream->QueueBuffer(b);
            }
        });
        QTest::qWait(1000);
        stop = true;
        // Joined before any further check: a failing QVERIFY returns from the function, and
        // destroying a thread that is still joinable would end the process.
        recycle.join();
        // Lost lines count as well, because the camera produced them on time even if the recycling
        // thread fell behind.
        const uint64_t lines = pvsim::record(mac).lines_delivered + pvsim::record(mac).lines_lost;
        const double expected = rate * 1.0;
        // For 100 lines per second this accepts 25 to 201, and for the RGB camera 5120 to 41984.
        // The extra buffer in the upper bound allows for whole frames being counted at once.
        QVERIFY2(lines >= uint64_t(expected * 0.25) && lines <= uint64_t(expected * 2.0 + lines_per_buffer),
                 qPrintable(QString("%1 lines").arg(lines)));
        rig.stop_and_drain();
    }

    void bad_results_data()
    {
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("next");
        QTest::addColumn<std::vector<bool>>("bad");
        // Six buffers per row: "every 3rd" spoils numbers 3 and 6, while "next 2" spoils the first
        // two and is then used up.
        QTest::newRow("every 3rd") << 3 << 0 << std::vector<bool>{false, false, true, false, false, true};
        QTest::newRow("next 2") << 0 << 2 << std::vector<bool>{true, true, false, false, false, false};
    }

    void bad_results()
    {
        QFETCH(int, every);
        QFETCH(int, next);
        QFETCH(std::vector<bool>, bad);
        pvsim::Faults f;
        f.bad_result_every = every;
        f.bad_result_next = next;
        pvsim::set_faults(pvsim::spectral_mac, f);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(16);
        rig.make_buffers(6);
        rig.start();
        // 24 pulses make 6 lines, one for each buffer and each entry of `bad`.
        pvsim::encoder_advance(24);
        for (bool expect_bad : bad) {
            PvBuffer* b = nullptr;
            PvResult op;
            // A bad buffer is still retrieved successfully. The fault shows only in the operation
            // result, and the copy kept in the buffer must agree with it.
            QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 2000).IsOK());
            QCOMPARE(!op.IsOK(), expect_bad);
            QCOMPARE(!b->GetOperationResult().IsOK(), expect_bad);
        }
    }

    void short_buffer_data()
    {
        QTest::addColumn<uint32_t>("size");
        QTest::addColumn<uint32_t>("expected");
        // A size of 0 selects the simulator's default, half of the full 12582912 bytes, which is
        // 6291456.
        QTest::newRow("default half") << 0u << uint32_t(12582912 / 2);
        QTest::newRow("chosen size") << 1000u << 1000u;
    }

    void short_buffer()
    {
        QFETCH(uint32_t, size);
        QFETCH(uint32_t, expected);
        pvsim::Faults f;
        f.short_buffer_next = 1;
        f.short_buffer_size = size;
        pvsim::set_faults(pvsim::rgb_mac, f);
        Rig rig;
        QVERIFY(rig.connect(pvsim::rgb_mac));
        rig.trigger_rgb();
        rig.make_buffers(2);
        rig.start();
        pvsim::encoder_advance(2048);
        std::vector<PvBuffer*> got = collect(rig.stream.get(), 2);
        QCOMPARE(int(got.size()), 2);
        // The short buffer reports success, so its acquired size is the only sign that data is
        // missing. Code that reads a full frame has to compare sizes.
        QVERIFY(got[0]->GetOperationResult().IsOK());
        QCOMPARE(got[0]->GetAcquiredSize(), expected);
        QVERIFY(got[0]->GetAcquiredSize() < uint32_t(rig.device->GetPayloadSize()));
        // The fault was set for one buffer, so the second is complete again.
        QCOMPARE(got[1]->GetAcquiredSize(), uint32_t(12582912));
    }

    void slow_line_arrives_late()
    {
        pvsim::Faults f;
        f.line_delay = std::chrono::milliseconds(150);
        pvsim::set_faults(pvsim::spectral_mac, f);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(16);
        rig.make_buffers(2);
        rig.start();
        QElapsedTimer clock;
        // Started before the pulses, so that the measured time contains the whole delay. Only a
        // lower bound is checked, since a busy machine may add any amount.
        clock.start();
        pvsim::encoder_advance(4);
        std::vector<PvBuffer*> got = collect(rig.stream.get(), 1);
        QCOMPARE(int(got.size()), 1);
        QVERIFY(clock.elapsed() >= 150);
    }

    void running_encoder_triggers_both_cameras()
    {
        pvsim::encoder_set_rate(16 * pvsim::nominal_line_rate);
        Rig spectral, rgb;
        QVERIFY(spectral.connect(pvsim::spectral_mac));
        QVERIFY(rgb.connect(pvsim::rgb_mac));
        spectral.trigger_spectral(16);
        rgb.trigger_rgb();
        spectral.make_buffers(64);
        rgb.make_buffers(4);
        spectral.start();
        rgb.start();
        // Started last, when both cameras already stream, so neither misses the first pulses.
        pvsim::encoder_start();
        // Two frames need 2048 pulses, in which time the spectral camera makes 512 lines for its
        // 64 buffers. Most of those are lost, but nothing is requeued, so the buffers hold the
        // first 64 in a row.
        std::vector<PvBuffer*> frames = collect(rgb.stream.get(), 2);
        QCOMPARE(int(frames.size()), 2);
        const auto a = pvsim::belt_position(pvsim::rgb_mac, frames[0]->GetBlockID());
        const auto b = pvsim::belt_position(pvsim::rgb_mac, frames[1]->GetBlockID());
        // A position may be absent, so both are checked before they are dereferenced.
        QVERIFY(a && b);
        QCOMPARE(*b - *a, int64_t(1024));
        std::vector<PvBuffer*> lines = collect(spectral.stream.get(), 64);
        QCOMPARE(int(lines.size()), 64);
        const auto first = pvsim::belt_position(pvsim::spectral_mac, lines[0]->GetBlockID());
        QVERIFY(first.has_value());
        for (std::size_t i = 1; i < lines.size(); ++i)
            QCOMPARE(pvsim::belt_position(pvsim::spectral_mac, lines[i]->GetBlockID()),
                     std::optional<int64_t>(*first + 4 * int64_t(i)));
        pvsim::encoder_stop();
    }

    // The program's shape: a capture thread retrieving and requeueing while
    // the GUI thread writes features, then stops it and drains the stream.
    void capture_thread_beside_feature_writes()
    {
        pvsim::encoder_set_rate(16 * pvsim::nominal_line_rate);
        pvsim::encoder_start();
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(224);
        rig.make_buffers(64);
        rig.start();
        std::atomic<bool> stop{false};
        std::atomic<int> good{0}, disorder{0};
        std::thread capture([&] {
            // Block IDs start at 1, so 0 lets the first buffer pass as being in order.
            uint64_t last = 0;
            while (!stop) {
                PvBuffer* b = nullptr;
                PvResult op;
                // A timeout leaves no buffer to requeue. Going round again also checks the stop
                // flag, so the thread reacts within about a second even when no lines come.
                if (!rig.stream->RetrieveBuffer(&b, &op, 1000).IsOK())
                    continue;
                if (op.IsOK()) {
                    ++good;
                    // Only the order is checked, not gaps: lines lost while the thread is busy
                    // skip IDs, which is allowed here.
                    if (b->GetBlockID() <= last)
                        ++disorder;
                    last = b->GetBlockID();
                }
                // Buffers with a bad result go back as well, or the stream would slowly run out of
                // them.
                rig.stream->QueueBuffer(b);
            }
            // The end sequence runs on the capture thread itself, after its last retrieval, so no
            // other thread takes buffers during the drain.
            rig.params->ExecuteCommand("AcquisitionStop");
            rig.device->StreamDisable();
            rig.stream->AbortQueuedBuffers();
            while (rig.stream->GetQueuedBufferCount() > 0) {
                PvBuffer* b = nullptr;
                PvResult op;
                rig.stream->RetrieveBuffer(&b, &op, 1000);
            }
        });
        for (int i = 0; i < 50; ++i) {
            // Even rounds switch to free running and odd ones back to the encoder, so the source
            // of the lines changes 50 times while the other thread retrieves.
            rig.params->SetEnumValue("TriggerMode", i % 2 ? "On" : "Off");
            rig.params->SetFloatValue("AcquisitionFrameRate", 1000.0 + i);
            QThread::msleep(10);
        }
        rig.params->SetEnumValue("TriggerMode", "On");
        // Leaves some time of steady triggered streaming after the last change, before the thread
        // is told to stop.
        QThread::msleep(100);
        stop = true;
        // The thread uses the rig and the counters by reference, so it has to end before they are
        // read or destroyed, and before a failing check can leave the function.
        capture.join();
        QVERIFY(good > 0);
        QCOMPARE(disorder.load(), 0);
        QCOMPARE(rig.stream->GetQueuedBufferCount(), 0u);
        pvsim::encoder_stop();
    }
};

// Runs the tests without a GUI application, so no display is needed. The .moc file below is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAcquisition)
#include "tst_camlib_acquisition.moc"
