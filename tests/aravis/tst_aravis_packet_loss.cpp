// A share of the stream's packets dropped on the way (nftables in the
// test's namespace; the control port is left alone): the buffers come back
// as missing packets, the capture loop passes them over and queues them
// again, and every line it does hand on is whole.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <PvBuffer.h>

#include <QtTest>

namespace {

// Drops one in `one_in` stream packets: those the spectral camera sends
// from any port but the control port (the stream is made anew, on a new
// port, when the negotiated packet size differs from its own). On the sending
// side: Aravis, run as root, takes the stream in through a packet socket,
// which sees a packet before the receiving side's filter does.
bool drop_stream_packets(int one_in)
{
    return run_in_namespace("nft add table inet loss") == 0 &&
           run_in_namespace("nft add chain inet loss output '{ type filter hook output priority 0; }'") == 0 &&
           run_in_namespace("nft add rule inet loss output ip saddr 127.0.0.2 udp sport != 3956"
                            " numgen random mod " + std::to_string(one_in) + " == 0 counter drop") == 0;
}

void stop_dropping() { run_in_namespace("nft delete table inet loss 2> /dev/null"); }

}  // namespace

class TestAravisPacketLoss : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;

private slots:
    void initTestCase()
    {
        QVERIFY2(run_in_namespace("nft --version > /dev/null") == 0, "nftables (nft) is needed: scripts/setup installs it");
        const QString failure = start_peers_and_cameras(responder_, spectral_, nullptr);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    void cleanup()
    {
        stop_dropping();
        spectral_.set_rate(0);
        if (camera->acquiring())
            camera->stop_acquisition();
    }
    void cleanupTestCase() { release_camera_globals(); }

    // One packet in 100 dropped: a line is tens of packets at the size the
    // link negotiates, so a good share of lines lose one, and many do not.
    void buffers_with_lost_packets_come_back_incomplete()
    {
        // The stream as the capture loop drives it, watched from here.
        QVERIFY(drop_stream_packets(100));
        PvStream* stream = camera->stream;
        for (PvBuffer* b : camera->stream_buffers)
            stream->QueueBuffer(b);
        camera->device->StreamEnable();
        camera->acquisition_start->Execute();
        spectral_.set_rate(200);
        int good = 0, missing = 0, other = 0;
        for (int retrieved = 0; retrieved < 200;) {
            PvBuffer* buffer = nullptr;
            PvResult operation;
            if (!stream->RetrieveBuffer(&buffer, &operation, 1000).IsOK())
                continue;
            ++retrieved;
            if (operation.IsOK())
                good += line_is_intact(reinterpret_cast<const uint16_t*>(buffer->GetDataPointer()), 224) ? 1 : 0;
            else if (operation == PvResult::MISSING_PACKETS || operation == PvResult::TIMEOUT)
                ++missing;   // a frame given up on, at once or when its time ran out
            else
                ++other;
            stream->QueueBuffer(buffer);
        }
        spectral_.set_rate(0);
        camera->acquisition_stop->Execute();
        camera->device->StreamDisable();
        stream->AbortQueuedBuffers();
        while (stream->GetQueuedBufferCount() > 0) {
            PvBuffer* buffer = nullptr;
            PvResult operation;
            stream->RetrieveBuffer(&buffer, &operation, 1000);
        }
        qInfo("of 200 buffers: %d whole, %d incomplete, %d other", good, missing, other);
        QVERIFY(missing > 0);
        QVERIFY(good > 0);
        QCOMPARE(good + missing + other, 200);
    }

    void the_capture_loop_passes_them_over_and_goes_on()
    {
        reset_line_log();
        QVERIFY(drop_stream_packets(100));
        const uint64_t fills = spectral_.fills();
        spectral_.set_rate(200);
        StdoutCapture out;
        camera->start_acquisition();
        // More lines than buffers: bad buffers went back into the queue.
        QVERIFY(wait_until([] { return line_log.lines.load() >= 150; }, 60000));
        spectral_.set_rate(0);
        camera->stop_acquisition();
        const uint64_t sent = spectral_.fills() - fills;
        qInfo("%d of %llu lines handed on", line_log.lines.load(), (unsigned long long)sent);
        QVERIFY(uint64_t(line_log.lines.load()) < sent);
        QCOMPARE(line_log.damaged.load(), 0);
        QCOMPARE(camera->stream->GetQueuedBufferCount(), uint32_t(0));
        QVERIFY(out.lines().contains(">>> capture thread stopped successfully"));
        // Said as packets missing, not as a short line, at most once a second.
        const QStringList incomplete = out.lines().filter("*** spectral line incomplete (packets missing");
        QVERIFY(!incomplete.isEmpty());
        QCOMPARE(out.lines().filter("*** spectral line short").size(), 0);

        // Without the loss every line comes through again.
        stop_dropping();
        reset_line_log();
        const uint64_t before = spectral_.fills();
        spectral_.set_rate(200);
        camera->start_acquisition();
        QVERIFY(wait_until([] { return line_log.lines.load() >= 100; }));
        spectral_.set_rate(0);
        QVERIFY(wait_until([&] { return uint64_t(line_log.lines.load()) >= spectral_.fills() - before; }, 5000));
        camera->stop_acquisition();
        QCOMPARE(line_log.damaged.load(), 0);
        QCOMPARE(line_log.block_steps_other_than_one.load(), 0);
    }

    // The camera sends lines of fewer rows than the program asked for: each
    // comes whole but short, and is said as short, not as packets missing.
    void a_short_line_is_told_apart()
    {
        reset_line_log();
        spectral_.set_height(200);
        StdoutCapture out;
        spectral_.set_rate(200);
        camera->start_acquisition();
        const bool said = wait_until([&] { return !out.lines().filter("*** spectral line short: ").isEmpty(); });
        spectral_.set_rate(0);
        camera->stop_acquisition();
        spectral_.set_height(224);
        QVERIFY(said);
        const QString line = out.lines().filter("*** spectral line short: ").first();
        QVERIFY2(line.startsWith(QString("*** spectral line short: %1 of %2 bytes, dropped ***").arg(200 * 1024 * 2).arg(224 * 1024 * 2)),
                 qPrintable(line));
        QCOMPARE(out.lines().filter("incomplete").size(), 0);
        QCOMPARE(line_log.lines.load(), 0);
    }
};

ARAVIS_TEST_MAIN(TestAravisPacketLoss)
#include "tst_aravis_packet_loss.moc"
