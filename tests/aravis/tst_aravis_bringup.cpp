// Both cameras brought up through the program's own camera code over real
// UDP: found by MAC, IP configuration sent and answered, connected, every
// feature the bring-up writes read back from the peers' registers by name.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <PvAravis.h>
#include <PvDevice.h>
#include <PvSystem.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

namespace {

// FORCEIP as the standard lays it out, for the spectral camera at
// 127.0.0.2/8 with gateway 127.0.0.1: key, flags, command, length, then
// (where "...." is the request ID) reserved, MAC, 12 reserved, IP,
// 12 reserved, mask, 12 reserved, gateway.
const QString spectral_force_ip =
    "datagram 42 01 00 04 00 38 .. .. 00 00 70 f8 e7 b0 07 c4 00 00 00 00 00 00 00 00 00 00 00 00 7f 00 00 02 "
    "00 00 00 00 00 00 00 00 00 00 00 00 ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7f 00 00 01";
// Same layout with the other MAC and an address ending in 03. The length 00 38 is 56 bytes,
// counted from the reserved pair before the MAC to the end of the gateway. The dots of the request
// ID are regular expression wildcards, so any ID matches.
const QString rgb_force_ip =
    "datagram 42 01 00 04 00 38 .. .. 00 00 00 26 ac a1 00 9d 00 00 00 00 00 00 00 00 00 00 00 00 7f 00 00 03 "
    "00 00 00 00 00 00 00 00 00 00 00 00 ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7f 00 00 01";

// Counts whole-line matches: the anchors keep a line that merely contains the pattern from
// counting. Callers must escape characters such as dots and asterisks that they mean literally.
int count_matching(const QStringList& lines, const QString& pattern)
{
    const QRegularExpression re("^" + pattern + "$");
    int n = 0;
    for (const QString& line : lines)
        n += re.match(line).hasMatch() ? 1 : 0;
    return n;
}

}  // namespace

class TestAravisBringup : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;
    Peer rgb_;
    QStringList console_;

private slots:
    // Starts the peers but creates no camera, because the bring-up is itself under test here. The
    // peers must be running before the first discovery.
    void initTestCase()
    {
        const QString peers = start_peers(responder_, spectral_, &rgb_);
        QVERIFY2(peers.isEmpty(), qPrintable(peers));
        point_cameras_at_namespace();
        apply_camera_settings();
    }
    void cleanupTestCase() { release_camera_globals(); }

    void discovery_lists_both_cameras_by_lower_case_mac()
    {
        PvSystem system;
        StdoutCapture out;
        QVERIFY(system.Find().IsOK());
        // The test runs as root: Aravis's fast path.
        QCOMPARE(count_matching(out.lines(), ">>> aravis: .* packet socket \\(CAP_NET_RAW\\) >>>"), 1);
        QMap<QString, QString> found;   // MAC -> IP address
        for (uint32_t i = 0; i < system.GetInterfaceCount(); ++i)
            for (uint32_t d = 0; d < system.GetInterface(i)->GetDeviceCount(); ++d)
                if (auto* gev = dynamic_cast<const PvDeviceInfoGEV*>(system.GetInterface(i)->GetDeviceInfo(d)))
                    found[gev->GetMACAddress().GetAscii()] = gev->GetIPAddress().GetAscii();
        QCOMPARE(found.value("70:f8:e7:b0:07:c4"), QString("127.0.0.2"));
        QCOMPARE(found.value("00:26:ac:a1:00:9d"), QString("127.0.0.3"));
    }

    void macs_compare_without_regard_to_case()
    {
        QVERIFY(pvarv::same_mac("70:F8:E7:B0:07:C4", "70:f8:e7:b0:07:c4"));
        QVERIFY(!pvarv::same_mac("70:f8:e7:b0:07:c5", "70:f8:e7:b0:07:c4"));
        // Equal texts are not enough: five groups, or dashes for colons, do not count as a MAC,
        // even against themselves.
        QVERIFY(!pvarv::same_mac("70:f8:e7:b0:07", "70:f8:e7:b0:07"));
        QVERIFY(!pvarv::same_mac("70-f8-e7-b0-07-c4", "70-f8-e7-b0-07-c4"));
        // No datagram for what does not parse.
        QVERIFY(!pvarv::force_ip_datagram("70:f8:e7:b0:07:c4", "127.0.0.256", "255.0.0.0", "127.0.0.1", 1));
        QVERIFY(!pvarv::force_ip_datagram("70:f8:e7:b0:07:c4", "127.0.0.2", "", "127.0.0.1", 1));
        QVERIFY(!pvarv::force_ip_datagram("70:f8:e7:b0:07:zz", "127.0.0.2", "255.0.0.0", "127.0.0.1", 1));
    }

    void stream_timing_follows_the_line_rate_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<quint64>("payload");
        QTest::addColumn<uint>("buffers");
        QTest::addColumn<uint>("retention_us");
        // 0.2 s of frames, at least 16, at most 256 MiB; the payload's time
        // at 100 MB/s plus 40 ms for a resend.
        QTest::newRow("spectral line") << 1200.0 << quint64(458752) << 240u << 44588u;
        QTest::newRow("rate unknown") << 0.0 << quint64(458752) << 240u << 44588u;
        QTest::newRow("slow camera") << 10.0 << quint64(458752) << 16u << 44588u;
        QTest::newRow("RGB frame") << 1200.0 << quint64(12583412) << 21u << 165834u;
        QTest::newRow("tiny frame") << 1e6 << quint64(1) << 1024u << 40000u;
    }
    void stream_timing_follows_the_line_rate()
    {
        QFETCH(double, rate);
        QFETCH(quint64, payload);
        QFETCH(uint, buffers);
        QFETCH(uint, retention_us);
        const pvarv::StreamTiming t = pvarv::stream_timing(rate, payload);
        QCOMPARE(t.buffers, buffers);
        QCOMPARE(t.frame_retention_us, retention_us);
        QVERIFY(t.packet_timeout_us < t.frame_retention_us);
    }

    void the_stream_path_is_said_with_what_to_set()
    {
        QVERIFY(pvarv::stream_path_line(true, 212992, 12583412).find("packet socket (CAP_NET_RAW)") != std::string::npos);
        const std::string slow = pvarv::stream_path_line(false, 212992, 12583412);
        QVERIFY(slow.rfind("*** ", 0) == 0);
        for (const char* part : {"no CAP_NET_RAW", "UDP", "net.core.rmem_max = 212992", "less than a frame (12583412",
                                 "at least 67108864"})
            QVERIFY2(slow.find(part) != std::string::npos, slow.c_str());
        const std::string roomy = pvarv::stream_path_line(false, 134217728, 12583412);
        QVERIFY(roomy.find("less than a frame") == std::string::npos);
        QVERIFY(roomy.find("at least 67108864") != std::string::npos);
    }

    void both_cameras_come_up_through_the_program()
    {
        StdoutCapture out;
        camera = new Camera(nullptr);
        QCOMPARE(camera->init_camera(), 0);
        rgb_camera = new RGB_Camera(nullptr);
        QCOMPARE(rgb_camera->init_camera(), 0);
        console_ = out.lines();
        QVERIFY2(console_.contains("set ip success"), qPrintable(console_.join('\n')));
        // Said once, at the first discovery.
        QCOMPARE(count_matching(console_, ">>> aravis: .* packet socket.*"), 0);
        QCOMPARE(count_matching(console_, ">>> Successfully connected to .*peer-127\\.0\\.0\\.2"), 1);
        QCOMPARE(count_matching(console_, ">>> Connecting to .*peer-127\\.0\\.0\\.3"), 1);
        QCOMPARE(count_matching(console_, ">>> Successfully connected to .*peer-127\\.0\\.0\\.3"), 1);
        QCOMPARE(count_matching(console_, "\\*\\*\\*.*"), 0);
        QVERIFY(!console_.contains("negotiate packet size failed"));
        QVERIFY(!console_.contains("set stream destination failed"));
        // The line's rows and the buffers as the peer's payload gives them.
        QCOMPARE(camera->height, int64_t(224));
        // 0.2 s of lines at 1,200 lines/s.
        QCOMPARE(camera->stream_buffers.size(), size_t(240));
        QCOMPARE(rgb_camera->stream_buffers.size(), size_t(16));
        QCOMPARE(camera->stream_buffers.front()->GetSize(), uint32_t(224 * 1024 * 2));
        QCOMPARE(rgb_camera->stream_buffers.front()->GetSize(), uint32_t(4096 * 1024 * 3 + 500));
        QVERIFY(camera->acquisition_start && camera->acquisition_stop);
        QVERIFY(rgb_camera->user_set_load && rgb_camera->ffc_cal_fpn && rgb_camera->ffc_cal_prnu &&
                rgb_camera->user_set_save && rgb_camera->ffc_user_set_save);
    }

    void the_ip_configuration_was_sent_once_per_camera_as_the_standard_lays_it_out()
    {
        // The responder's log reaches back to its start, so a count of 1 covers the whole run: 0
        // would mean that the command never arrived, 2 that it was sent again.
        const QStringList datagrams = responder_.output();
        QVERIFY2(count_matching(datagrams, spectral_force_ip) == 1, qPrintable(datagrams.join('\n')));
        QCOMPARE(count_matching(datagrams, rgb_force_ip), 1);
    }

    // Qt Test pairs this table with the test of the same name less "_data" and runs that test once
    // per row. The peer keeps its registers between rows, so one row's read can affect the next.
    void spectral_writes_read_back_at_the_peer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");   // of MROI_Index, -1 for none
        QTest::addColumn<QString>("value");
        // In the order the checks run: the region reads move MROI_Index.
        QTest::newRow("shutter forward") << "MotorShutter_PulseFwd" << -1 << "200";
        QTest::newRow("shutter reverse") << "MotorShutter_PulseRev" << -1 << "200";
        QTest::newRow("trigger mode") << "TriggerMode" << -1 << "On";
        QTest::newRow("trigger source") << "TriggerSource" << -1 << "Line0";
        QTest::newRow("binning") << "BinningVertical" << -1 << "1";
        QTest::newRow("pixel format") << "PixelFormat" << -1 << "Mono12";
        QTest::newRow("gain") << "Gain" << -1 << "2";
        // 120.3f widened to double.
        QTest::newRow("exposure") << "ExposureTime" << -1 << "120.30000305175781";
        QTest::newRow("regions on") << "MROI_Enable" << -1 << "true";
        QTest::newRow("last region index") << "MROI_Index" << -1 << "1";
        QTest::newRow("region 0 start") << "MROI_Y" << 0 << "0";
        QTest::newRow("region 0 rows") << "MROI_H" << 0 << "100";
        QTest::newRow("region 1 start") << "MROI_Y" << 1 << "200";
        QTest::newRow("region 1 rows") << "MROI_H" << 1 << "50";
        QTest::newRow("closing region start") << "MROI_Y" << 2 << "1081";
        QTest::newRow("closing region rows") << "MROI_H" << 2 << "0";
        QTest::newRow("no region beyond") << "MROI_H" << 3 << "0";
    }
    void spectral_writes_read_back_at_the_peer()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        QFETCH(QString, value);
        // A row with an index selects the region first: MROI_H with 1 sends "get MROI_H MROI_Index
        // 1". A negative index reads the feature as it stands.
        QCOMPARE(index < 0 ? spectral_.get(name) : spectral_.get(name, "MROI_Index", index), value);
    }

    void rgb_writes_read_back_at_the_peer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("user set") << "UserSetSelector" << "UserSet3";
        // Commands read back as registers too: 1 here for the load that the bring-up executes, 0
        // below for the commands it leaves alone.
        QTest::newRow("user set loaded") << "UserSetLoad" << "1";
        QTest::newRow("trigger mode") << "LineTriggerMode" << "On";
        QTest::newRow("trigger source") << "LineTriggerSource" << "Line2";
        // Nothing the bring-up does not ask for.
        QTest::newRow("no user set saved") << "UserSetSave" << "0";
        QTest::newRow("no flat field") << "FFCCalPRNU" << "0";
    }
    void rgb_writes_read_back_at_the_peer()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QCOMPARE(rgb_.get(name), value);
    }

    void the_stream_goes_to_the_hosts_stream_port()
    {
        auto* stream = dynamic_cast<PvStreamGEV*>(camera->stream);
        QVERIFY(stream);
        // Port 0 would mean that no socket is bound; without this check, 0 on both sides would
        // pass the comparison below.
        QVERIFY(stream->GetLocalPort() != 0);
        QCOMPARE(spectral_.get("GevSCPHostPort"), QString::number(stream->GetLocalPort()));
        // The host's end on loopback, as the peer holds it.
        const QStringList host = QString(stream->GetLocalIPAddress().GetAscii()).split('.');
        // A failed comparison returns from the test, so the four indexed reads that follow stay in
        // range.
        QCOMPARE(host.size(), 4);
        QCOMPARE(host[0], QString("127"));
        const uint32_t address = (host[0].toUInt() << 24) | (host[1].toUInt() << 16) | (host[2].toUInt() << 8) | host[3].toUInt();
        QCOMPARE(spectral_.get("GevSCDA"), QString::number(address));
    }

    void the_diagnostic_reads_the_peers_values()
    {
        StdoutCapture out;
        camera->get_camera_parameters();
        rgb_camera->get_camera_parameters();
        const QStringList lines = out.lines();
        // Both cameras print into the same capture, and the search ignores order and origin.
        // Height and Width occur with two values each, which shows that both cameras reported. The
        // exposure is the 120.30000305175781 of the read-back table, printed with six decimals.
        for (const char* expected : {">>> BinningVertical: 1", ">>> Gain: 2.000000", ">>> Height: 224", ">>> Width: 1024",
                                     ">>> ExposureTime: 120.300003", ">>> TriggerMode: On", ">>> TriggerSource: Line0",
                                     ">>> Height: 1024", ">>> Width: 4096", ">>> TriggerSource: Line2"})
            QVERIFY2(lines.contains(expected), qPrintable(expected + QString(" not in:\n") + lines.join('\n')));
    }

    void an_unanswered_ip_configuration_fails_within_its_bound()
    {
        // With the responder gone nobody answers the command, so the call can end only through its
        // own time limit.
        responder_.kill();
        QElapsedTimer t;
        t.start();
        const PvResult result =
            PvDeviceGEV::SetIPConfiguration("70:f8:e7:b0:07:c4", "127.0.0.2", "255.0.0.0", "127.0.0.1");
        QVERIFY(!result.IsOK());
        QVERIFY2(t.elapsed() < 10000, "the answer is waited for a bounded time");
        QVERIFY(!PvDeviceGEV::SetIPConfiguration("not a mac", "127.0.0.2", "255.0.0.0", "127.0.0.1").IsOK());
    }
};

// The .moc file included below holds the meta-object code that Q_OBJECT needs in a class defined
// in a .cpp file; without it the test does not link.
ARAVIS_TEST_MAIN(TestAravisBringup)
#include "tst_aravis_bringup.moc"
