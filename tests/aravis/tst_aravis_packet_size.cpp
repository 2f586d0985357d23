// The stream's packet size is negotiated at bring-up: the largest the path
// carries, up to the interface's MTU, found with Aravis's test packets, and
// said; a path without jumbo frames is said as such. Loopback's MTU in the
// test's namespace stands for the camera interface's.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <PvAravis.h>

#include <QtTest>

class TestAravisPacketSize : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase() { release_camera_globals(); }

    // The peer fires test packets as a camera does and drops, unsent, one
    // the MTU cannot carry: the largest size on the packet size's increment
    // (4) that the path carries is the MTU itself, 1500 or 9000.
    void negotiated_at_bring_up_data()
    {
        QTest::addColumn<int>("mtu");
        QTest::addColumn<QString>("line");
        QTest::newRow("jumbo frames") << 9000
            << ">>> aravis: 70:f8:e7:b0:07:c4 streams in packets of 9000 bytes (interface MTU 9000) >>>";
        QTest::newRow("no jumbo frames") << 1500
            << "*** aravis: the path to 70:f8:e7:b0:07:c4 carries no jumbo frames (interface MTU 1500): packets of "
               "1500 bytes, about 6 times as many as at MTU 9000, and a camera at full rate may lose frames; set the "
               "MTU of the camera's interface (and of any switch between) to 9000 ***";
    }
    void negotiated_at_bring_up()
    {
        QFETCH(int, mtu);
        QFETCH(QString, line);
        QCOMPARE(run_in_namespace("ip link set lo mtu " + std::to_string(mtu)), 0);
        Peer responder, spectral;
        StdoutCapture out;
        const QString failure = start_peers_and_cameras(responder, spectral, nullptr);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // The camera's own register, read by the peer.
        QCOMPARE(spectral.get("GevSCPSPacketSize").toInt(), mtu);
        QStringList said;
        for (const QString& l : out.lines())
            if (l.contains("packets of"))
                said << l;
        QCOMPARE(said, QStringList{line});

        // Lines stream whole at that size.
        reset_line_log();
        const uint64_t before = spectral.fills();
        spectral.set_rate(200);
        camera->start_acquisition();
        QVERIFY(wait_until([] { return line_log.lines.load() >= 50; }));
        spectral.set_rate(0);
        QVERIFY(wait_until([&] { return uint64_t(line_log.lines.load()) >= spectral.fills() - before; }, 5000));
        camera->stop_acquisition();
        QCOMPARE(line_log.damaged.load(), 0);
        release_camera_globals();
    }

    // A camera that would fragment whatever it is told gets the MTU at most.
    void never_beyond_the_mtu_data()
    {
        QTest::addColumn<uint32_t>("tested");
        QTest::addColumn<uint32_t>("mtu");
        QTest::addColumn<uint32_t>("increment");
        QTest::addColumn<uint32_t>("size");
        QTest::newRow("within") << 8996u << 9000u << 4u << 8996u;
        QTest::newRow("beyond, on the increment") << 16384u << 9000u << 4u << 9000u;
        QTest::newRow("beyond, MTU off the increment") << 16384u << 9001u << 8u << 9000u;
        QTest::newRow("unknown MTU") << 16384u << 0u << 4u << 16384u;
        QTest::newRow("no increment") << 16384u << 1500u << 0u << 1500u;
    }
    void never_beyond_the_mtu()
    {
        QFETCH(uint32_t, tested);
        QFETCH(uint32_t, mtu);
        QFETCH(uint32_t, increment);
        QFETCH(uint32_t, size);
        QCOMPARE(pvarv::packet_size_within(tested, mtu, increment), size);
    }
};

ARAVIS_TEST_MAIN(TestAravisPacketSize)
#include "tst_aravis_packet_size.moc"
