// Bring-up of the RGB camera against faults of the simulated network: the
// console lines and return codes, what it writes, retries and its buffers.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <PvBuffer.h>

#include <QtTest>
#include <set>

#include <functional>

using NetworkSetup = std::function<void()>;
// Lets the table carry each setup function in a QVariant, as addColumn and QFETCH require.
Q_DECLARE_METATYPE(NetworkSetup)

namespace {

const QString connecting = ">>> Connecting to RGB line camera";
const QString connected = ">>> Successfully connected to RGB line camera";
// What a call prints once the connection stands. Later steps report after it, so the rows for
// failures past the connection append their own line to this list.
const QStringList up = {connecting, connected, ""};

// Changes the faults already set instead of replacing them, so several calls add up and fields
// left alone keep their value.
void fault(const std::function<void(pvsim::Faults&)>& change)
{
    pvsim::Faults f = pvsim::faults(pvsim::rgb_mac);
    change(f);
    pvsim::set_faults(pvsim::rgb_mac, f);
}

// Makes one feature write or command fail a single time; the next attempt succeeds, which the
// retry test relies on. The name is captured by value because the setup runs long after this
// function has returned.
NetworkSetup failing(const std::string& name)
{
    return [name] { fault([&](pvsim::Faults& f) { f.failing_features[name] = 1; }); };
}

// Feature writes and commands, in order.
QStringList configuration(const pvsim::DeviceRecord& r)
{
    QStringList out;
    // Events of other kinds, such as connecting or IP configuration, are left out, so the list
    // shows only what was changed on the device and in which order.
    for (const pvsim::Event& e : r.events) {
        if (e.kind == pvsim::EventKind::Write)
            out << QString::fromStdString(e.name + "=" + e.value);
        else if (e.kind == pvsim::EventKind::Command)
            out << QString::fromStdString(e.name + "()");
    }
    return out;
}

}  // namespace

class TestRgbBringUp : public QObject {
    Q_OBJECT

private slots:
    void init() { pvsim::reset(); }
    void cleanup() { release_camera_globals(); }

    // The code tells how far bring-up got: -1 for no device or no connection, -2 for a failed
    // camera setting, -3 for a stream that did not open, -4 for a stream that could not be
    // configured. connections_after is the number of device connections still open when the call
    // returns.
    void init_camera_data()
    {
        QTest::addColumn<NetworkSetup>("setup");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("connections_after");

        QTest::newRow("discovery fails") << NetworkSetup([] { pvsim::set_find_failures(1, PvResult::TIMEOUT); })
                                         << -1 << QStringList{"*** PvSystem::Find Error: TIMEOUT"} << 0;
        QTest::newRow("camera not on the network")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.missing = true; }); }) << -1
            << QStringList{"*** No device found! ***"} << 0;
        // The simulated camera is there but reports its address in other letters, so the
        // comparison has to be case-sensitive for this row to find nothing.
        QTest::newRow("MAC in upper case never matches")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.mac_upper_case = true; }); }) << -1
            << QStringList{"*** No device found! ***"} << 0;
        // The search must pass over a USB3 device and a GigE camera with another address, and must
        // go on to the second interface, before it meets the right one.
        QTest::newRow("found on a second interface, nothing listed")
            << NetworkSetup([] {
                   pvsim::clear_network();
                   const int first = pvsim::add_interface();
                   const int second = pvsim::add_interface();
                   pvsim::add_device(first, pvsim::usb3_camera("usb-rgb-1", "USB3 camera"));
                   pvsim::add_device(first, pvsim::other_gige_camera("02:00:00:00:00:01", "Other camera"));
                   pvsim::add_device(second, pvsim::rgb_camera());
               })
            << 0 << up << 1;
        QTest::newRow("connection refused")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.connect_refusals = 1; }); }) << -1
            << QStringList{connecting, "*** Unable to connect to RGB line camera"} << 0;
        // This failure lasts for all attempts, yet the call returns 0 and prints no complaint.
        QTest::newRow("IP configuration fails, not tested")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.ip_config_failures = pvsim::always; }); }) << 0
            << up << 1;
        // A failed setting leaves the device connected, hence 1 in the last column; the next
        // init_camera() call has to deal with that connection.
        QTest::newRow("no user set 3")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.user_set3_missing = true; }); }) << -2
            << (up + QStringList{"set userset3 failed"}) << 1;
        QTest::newRow("user set load fails") << failing("UserSetLoad") << -2
                                             << (up + QStringList{"userset load failed"}) << 1;
        // A command the camera lacks is reported with the same line and code as one that fails.
        QTest::newRow("no user set load command")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.missing_features = {"UserSetLoad"}; }); }) << -2
            << (up + QStringList{"userset load failed"}) << 1;
        QTest::newRow("trigger mode fails") << failing("LineTriggerMode") << -2
                                            << (up + QStringList{"set triggermode failed"}) << 1;
        QTest::newRow("trigger source fails") << failing("LineTriggerSource") << -2
                                              << (up + QStringList{"set triggersource failed"}) << 1;
        // Unlike the failures around it, this one gives up the device connection as well, so none
        // remains open.
        QTest::newRow("stream does not open")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.stream_open_failures = 1; }); }) << -3
            << (up + QStringList{"*** Unable to stream from RGB line camera. ***"}) << 0;
        QTest::newRow("device not of the GigE kind")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.not_gige = true; }); }) << -4
            << (up + QStringList{"*** configure stream failed! ***"}) << 1;
        // Packet size and stream destination are not fatal: each failure prints its line, but
        // bring-up goes on and returns 0.
        QTest::newRow("packet size fails")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.packet_size_fails = true; }); }) << 0
            << (up + QStringList{"negotiate packet size failed"}) << 1;
        QTest::newRow("stream destination fails")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.stream_destination_fails = true; }); }) << 0
            << (up + QStringList{"set stream destination failed"}) << 1;
        // Both lines are expected, so a failed packet size must not keep the stream destination
        // from being tried.
        QTest::newRow("both stream settings fail")
            << NetworkSetup([] {
                   fault([](pvsim::Faults& f) { f.packet_size_fails = f.stream_destination_fails = true; });
               })
            << 0 << (up + QStringList{"negotiate packet size failed", "set stream destination failed"}) << 1;
        QTest::newRow("all well") << NetworkSetup([] {}) << 0 << up << 1;
    }

    void init_camera()
    {
        QFETCH(NetworkSetup, setup);
        QFETCH(int, result);
        QFETCH(QStringList, lines);
        QFETCH(int, connections_after);
        // The faults must be set before init_camera() runs, since discovery and connection are
        // among the steps they disturb.
        setup();
        rgb_camera = new RGB_Camera;
        StdoutCapture out;
        QCOMPARE(rgb_camera->init_camera(), result);
        QCOMPARE(out.lines(), lines);
        QVERIFY(out.text().endsWith('\n'));   // every message a whole line

        const pvsim::DeviceRecord r = pvsim::record(pvsim::rgb_mac);
        QCOMPARE(r.open_connections, connections_after);
        // Live handles equal to open connections means that no device object is left over from a
        // failed attempt.
        QCOMPARE(r.live_handles, connections_after);
        QCOMPARE(rgb_camera->is_up(), result == 0);
        // The -1 rows include those in which no device was found, so there is no configuration to
        // expect from them as a group.
        if (result != -1) {
            // Called once, its result not looked at.
            const std::vector<pvsim::Event> ip = r.of(pvsim::EventKind::IpConfiguration);
            QCOMPARE(int(ip.size()), 1);
            QCOMPARE(ip.front().value, std::string("192.168.15.105 255.255.255.0 192.168.15.1"));
        }
        if (result == 0) {
            // The order matters as much as the values: loading a user set overwrites the camera's
            // settings, so trigger mode and source have to be written after it.
            QCOMPARE(configuration(r), (QStringList{"UserSetSelector=UserSet3", "UserSetLoad()",
                                                    "LineTriggerMode=On", "LineTriggerSource=Line2"}));
            QVERIFY(rgb_frames);
            // These commands are looked up during bring-up and used later through the stored
            // pointers, so each must be set once the call has returned 0.
            for (PvGenCommand* c : {rgb_camera->acquisition_start, rgb_camera->acquisition_stop,
                                    rgb_camera->user_set_load, rgb_camera->ffc_cal_fpn, rgb_camera->ffc_cal_prnu,
                                    rgb_camera->user_set_save, rgb_camera->ffc_user_set_save})
                QVERIFY(c);
            // The two flat-field pointers have the same type and similar names; comparing the
            // feature names catches a mix-up that the null check above cannot see.
            QCOMPARE(rgb_camera->ffc_cal_prnu->GetName().str(), std::string("FFCCalPRNU"));
            QCOMPARE(rgb_camera->ffc_cal_fpn->GetName().str(), std::string("FFCCalFPN"));
        }
    }

    // The refused camera is connected again at once by the next call.
    void refused_connection_keeps_the_camera()
    {
        fault([](pvsim::Faults& f) { f.connect_refusals = 1; });
        rgb_camera = new RGB_Camera;
        QCOMPARE(rgb_camera->init_camera(), -1);
        // The device found stays remembered although no connection exists, and that is what the
        // second call starts from.
        QVERIFY(rgb_camera->device_info);
        QCOMPARE(rgb_camera->device, nullptr);
        StdoutCapture out;
        QCOMPARE(rgb_camera->init_camera(), 0);
        QCOMPARE(out.lines(), up);
        const pvsim::DeviceRecord r = pvsim::record(pvsim::rgb_mac);
        // Two connection attempts but one IP configuration: the second call goes straight to
        // connecting. The refused attempt counts as a Connect event too.
        QCOMPARE(r.count(pvsim::EventKind::IpConfiguration), 1);
        QCOMPARE(r.count(pvsim::EventKind::Connect), 2);
        QCOMPARE(r.open_connections, 1);
        QCOMPARE(r.live_handles, 1);
    }

    // Covers one failure for each of the codes -2, -3 and -4. Only in the last had the stream
    // already been opened, so only there does the later clean-up close one.
    void retry_after_failed_step_data()
    {
        QTest::addColumn<NetworkSetup>("setup");
        QTest::addColumn<int>("first_result");
        QTest::addColumn<int>("streams_closed");
        QTest::newRow("feature write failed") << failing("UserSetSelector") << -2 << 0;
        QTest::newRow("stream did not open")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.stream_open_failures = 1; }); }) << -3 << 0;
        QTest::newRow("not a GigE device")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.not_gige = true; }); }) << -4 << 1;
    }

    void retry_after_failed_step()
    {
        QFETCH(NetworkSetup, setup);
        QFETCH(int, first_result);
        QFETCH(int, streams_closed);
        setup();
        rgb_camera = new RGB_Camera;
        QCOMPARE(rgb_camera->init_camera(), first_result);
        {
            // Between the failed call and the retry the camera must count as not initialised, even
            // where its device connection is still open. The block ends this capture before the
            // next one begins.
            StdoutCapture out;
            rgb_camera->start_acquisition();
            rgb_camera->stop_acquisition();
            QCOMPARE(out.lines(), (QStringList{"*** RGB camera is not initialised: start of acquisition skipped ***",
                                               "*** RGB camera is not initialised: stop of acquisition skipped ***"}));
        }
        // The feature and stream faults are used up by the first call, but not_gige is a lasting
        // flag and would fail the retry too. In the other rows this changes nothing.
        fault([](pvsim::Faults& f) { f.not_gige = false; });
        StdoutCapture out;
        QCOMPARE(rgb_camera->init_camera(), 0);
        QCOMPARE(out.lines(), up);
        const pvsim::DeviceRecord r = pvsim::record(pvsim::rgb_mac);
        QCOMPARE(r.count(pvsim::EventKind::IpConfiguration), 1);
        // After -2 and -4 the first call leaves a connection open. A count of one after a second
        // successful connection means the old one was given up.
        QCOMPARE(r.open_connections, 1);
        QCOMPARE(r.live_handles, 1);
        QCOMPARE(r.count(pvsim::EventKind::StreamClose), streams_closed);
        // Neither bring-up nor the refused start may enable the stream; that belongs to a real
        // start of acquisition.
        QCOMPARE(r.count(pvsim::EventKind::StreamEnable), 0);
    }

    void stream_buffers_data()
    {
        QTest::addColumn<int>("maximum");   // -1: the stream's default
        QTest::addColumn<int>("failing_allocations");
        QTest::addColumn<bool>("ring_lends");  // false: a ring made before, without slots to lend
        QTest::addColumn<int>("buffers");
        QTest::addColumn<int>("failed");
        QTest::newRow("default") << -1 << 0 << true << 16 << 0;
        QTest::newRow("maximum 10") << 10 << 0 << true << 10 << 0;
        QTest::newRow("maximum 0") << 0 << 0 << true << 0 << 0;
        // The ring's slots are allocated before: nothing is left to fail.
        QTest::newRow("lent, allocations would fail") << -1 << pvsim::always << true << 16 << 0;
        QTest::newRow("own memory") << -1 << 0 << false << 16 << 0;
        QTest::newRow("own memory, every allocation fails") << -1 << pvsim::always << false << 16 << 16;
        QTest::newRow("own memory, three allocations fail") << -1 << 3 << false << 16 << 3;
    }

    void stream_buffers()
    {
        QFETCH(int, maximum);
        QFETCH(int, failing_allocations);
        QFETCH(bool, ring_lends);
        QFETCH(int, buffers);
        QFETCH(int, failed);
        if (maximum >= 0)
            fault([&](pvsim::Faults& f) { f.queued_buffer_maximum = uint32_t(maximum); });
        if (!ring_lends)
            rgb_frames = new FrameRing(rgb_frame_bytes, rgb_frame_slots);
        pvsim::fail_allocations(failing_allocations);
        rgb_camera = new RGB_Camera;
        StdoutCapture out;
        QCOMPARE(rgb_camera->init_camera(), 0);
        QCOMPARE(lines_starting(out.lines(), "tq failed").size(), failed);
        QCOMPARE(out.lines().size(), up.size() + failed);
        QCOMPARE(int(rgb_camera->stream_buffers.size()), buffers);
        std::set<const uint8_t*> memory;
        int allocated = 0;
        for (PvBuffer* b : rgb_camera->stream_buffers) {
            QCOMPARE(b->GetPayloadType(), PvPayloadTypeImage);
            if (b->GetSize() > 0) {
                QCOMPARE(b->GetSize(), uint32_t(rgb_frame_bytes + 500));
                QCOMPARE(rgb_frames->is_lent(b->GetDataPointer()), ring_lends);
                memory.insert(b->GetDataPointer());
                ++allocated;
            }
        }
        QCOMPARE(allocated, buffers - failed);
        QCOMPARE(int(memory.size()), allocated);
        // Freed buffers give their slots back, for the next connection's buffers.
        QCOMPARE(rgb_camera->init_camera(), 0);
        QCOMPARE(int(rgb_camera->stream_buffers.size()), buffers);
        for (PvBuffer* b : rgb_camera->stream_buffers)
            QCOMPARE(rgb_frames->is_lent(b->GetDataPointer()), ring_lends && b->GetSize() > 0);
    }
};

QTEST_GUILESS_MAIN(TestRgbBringUp)
#include "tst_rgb_bringup.moc"
