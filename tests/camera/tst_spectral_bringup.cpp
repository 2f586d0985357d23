// Bring-up of the spectral camera against faults of the simulated network:
// the console lines and return codes of each failed step, and what stays
// connected afterwards.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <QtTest>

#include <functional>

using NetworkSetup = std::function<void()>;
// A QTest data column travels through QVariant, which needs the type registered. The macro
// specialises a template of Qt, so it has to stand here at global scope and not in the unnamed
// namespace below.
Q_DECLARE_METATYPE(NetworkSetup)

namespace {

// Captured lines are compared whole, so the four leading spaces are part of what the camera code
// must print.
const QString found = "    Display ID: Spectral line camera";
const QString rgb_listed = "    Display ID: RGB line camera";
const QString connected = ">>> Successfully connected to Spectral line camera";

// Reads the current faults, lets the caller change them and writes the whole set back. Faults set
// earlier therefore stay in force, and several calls add up.
void fault(const std::function<void(pvsim::Faults&)>& change)
{
    pvsim::Faults f = pvsim::faults(pvsim::spectral_mac);
    change(f);
    pvsim::set_faults(pvsim::spectral_mac, f);
}

// Returns the fault as a setup to be run later, by the test function. The name is captured by
// value because the data function, and the argument passed here, are gone by then.
NetworkSetup failing_write(const std::string& name)
{
    return [name] { fault([&](pvsim::Faults& f) { f.failing_features[name] = 1; }); };
}

// The feature writes of a full configuration with the test's two regions.
QStringList configuration_writes()
{
    // The order follows from the regions {0, 100, 200, 50}, read as pairs of MROI_Y and MROI_H.
    // The closing entry goes first, at index 2 (one past the last region) with height 0, then
    // regions 0 and 1 follow, all between disabling and enabling MROI. The exposure is the float
    // 120.3 printed as a double, hence its long tail of digits.
    return {"MotorShutter_PulseFwd=100", "MotorShutter_PulseRev=100", "MotorShutter_PulseFwd=200",
            "MotorShutter_PulseRev=200", "TriggerMode=On",           "TriggerSource=Line0",
            "BinningVertical=1",         "PixelFormat=Mono12",       "Gain=2",
            "MROI_Enable=false",         "MROI_Index=2",             "MROI_Y=1081",
            "MROI_H=0",                  "MROI_Index=0",             "MROI_Y=0",
            "MROI_H=100",                "MROI_Index=1",             "MROI_Y=200",
            "MROI_H=50",                 "MROI_Enable=true",         "ExposureTime=120.30000305175781"};
}

// Gives the writes expected when the given feature fails: everything before it and the failing
// write itself, since a refused write is recorded too. For "Gain" that is nine entries, the last
// being "Gain=2". A feature that is not in the list gives the whole list.
QStringList writes_up_to(const QString& feature)
{
    QStringList all = configuration_writes();
    QStringList out;
    for (const QString& w : all) {
        out << w;
        // The "=" makes the whole feature name match, not just the start of a longer one. A
        // feature written several times stops the list at its first write.
        if (w.startsWith(feature + "="))
            break;
    }
    return out;
}

// Keeps the order of the record and does not look at whether a write succeeded, so failed writes
// are in the list as well.
QStringList written(const pvsim::DeviceRecord& r)
{
    QStringList out;
    for (const pvsim::Event& e : r.of(pvsim::EventKind::Write))
        out << QString::fromStdString(e.name + "=" + e.value);
    return out;
}

}  // namespace

class TestSpectralBringUp : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this before each data row too, so the faults and network changes of one row do
    // not reach the next.
    void init()
    {
        pvsim::reset();
        apply_camera_settings();
    }
    // Runs even after a failed check has returned early from a test, which is why the tests keep
    // their camera in the global and do not tear it down themselves.
    void cleanup() { release_camera_globals(); }

    // The return code names the step that failed: -1 for finding or connecting the camera, -2 for
    // a tested feature write, -3 for opening the stream and -4 for configuring it. The connection
    // survives -2 and -4 but not -3, so a caller cannot tell from a negative code alone whether a
    // device is still held.
    void init_camera_data()
    {
        QTest::addColumn<NetworkSetup>("setup");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<int>("connections_after");

        // The console lines of a successful connection. The empty string at the end stands for the
        // blank line printed after the success message, and rows that fail later append to this
        // list.
        const QStringList up = {found, "set ip success", connected, ""};
        QTest::newRow("discovery fails")
            << NetworkSetup([] { pvsim::set_find_failures(1, PvResult::ACCESS_DENIED); }) << -1
            << QStringList{"*** PvSystem::Find Error: ACCESS_DENIED"} << QStringList() << 0;
        QTest::newRow("camera not on the network")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.missing = true; }); }) << -1
            << QStringList{rgb_listed, "*** No device found! ***"} << QStringList() << 0;
        // The camera is listed and still not taken, because the MAC comparison is case-sensitive.
        // The search then goes on to the RGB camera.
        QTest::newRow("MAC in upper case never matches")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.mac_upper_case = true; }); }) << -1
            << QStringList{found, rgb_listed, "*** No device found! ***"} << QStringList() << 0;
        QTest::newRow("other kinds listed, never compared")
            << NetworkSetup([] {
                   pvsim::clear_network();
                   const int i = pvsim::add_interface();
                   pvsim::add_device(i, pvsim::usb3_camera("usb-spectral-1", "USB3 camera"));
                   pvsim::add_device(i, pvsim::other_gige_camera("02:00:00:00:00:01", "Other camera"));
               })
            << -1
            << QStringList{"    Display ID: USB3 camera", "    Display ID: Other camera", "*** No device found! ***"}
            << QStringList() << 0;
        // One refusal is enough to fail: the connection is not tried again within the call. The
        // address has been set by then, so its success line is already printed.
        QTest::newRow("connection refused")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.connect_refusals = 1; }); }) << -1
            << QStringList{found, "set ip success", "*** Unable to connect to Spectral line camera"}
            << QStringList() << 0;
        // The RGB camera is not listed here, since the search ended at the match. Failed address
        // attempts print nothing of their own, only one line after the last.
        QTest::newRow("IP configuration keeps failing")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.ip_config_failures = pvsim::always; }); }) << -1
            << QStringList{found, "*** set ip failed 10 times, camera not configured ***"} << QStringList() << 0;
        // These are the feature writes whose result is checked. Each ends the configuration at
        // once with -2 and leaves the device connected. The blank after the closing asterisks
        // belongs to the printed text.
        for (const char* name : {"BinningVertical", "PixelFormat", "Gain", "ExposureTime"})
            QTest::newRow(qPrintable(QString("%1 write fails").arg(name)))
                << failing_write(name) << -2
                << (up + QStringList{QString("*** Unable to set <%1> *** ").arg(name)}) << writes_up_to(name) << 1;
        // Results of these writes are not looked at: the configuration runs to its end, prints no
        // error and returns 0. MotorShutter_PulseFwd is set to 2 as it is written twice.
        QTest::newRow("untested writes fail")
            << NetworkSetup([] {
                   fault([](pvsim::Faults& f) {
                       f.failing_features = {{"MotorShutter_PulseFwd", 2}, {"TriggerMode", 1}, {"MROI_Enable", 1}};
                   });
               })
            << 0 << up << configuration_writes() << 1;
        // The stream is opened after the full configuration, so all writes are on record although
        // the connection is dropped again.
        QTest::newRow("stream does not open")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.stream_open_failures = 1; }); }) << -3
            << (up + QStringList{"*** Unable to stream from Spectral line camera. ***"}) << configuration_writes()
            << 0;
        // The device connects and takes its configuration like any other; the wrong kind shows
        // only when the stream is configured. Unlike a stream that does not open, this leaves the
        // connection in place.
        QTest::newRow("device not of the GigE kind")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.not_gige = true; }); }) << -4
            << (up + QStringList{"*** configure stream failed! ***"}) << configuration_writes() << 1;
        // The setup is an empty lambda and not an empty std::function, because calling the latter
        // would throw.
        QTest::newRow("all well") << NetworkSetup([] {}) << 0 << up << configuration_writes() << 1;
    }

    void init_camera()
    {
        QFETCH(NetworkSetup, setup);
        QFETCH(int, result);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, writes);
        QFETCH(int, connections_after);
        // The network has to be in its faulty state before the camera looks at it. The capture
        // starts last, so it holds only what init_camera() prints.
        setup();
        camera = new Camera;
        StdoutCapture out;
        QCOMPARE(camera->init_camera(), result);
        QCOMPARE(out.lines(), lines);
        QVERIFY(out.text().isEmpty() || out.text().endsWith('\n'));

        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        QCOMPARE(written(r), writes);
        // Connections and device handles are counted separately: a device that was disconnected
        // but never freed would show in the handles alone. The device pointer has to agree with
        // both.
        QCOMPARE(r.open_connections, connections_after);
        QCOMPARE(r.live_handles, connections_after);
        QCOMPARE(camera->device != nullptr, connections_after == 1);
        // A device that stays connected after -2 or -4 does not make the camera up; only a result
        // of 0 does.
        QCOMPARE(camera->is_up(), result == 0);
        if (result == -2) {
            // Regions written before the failed write stay: the camera reads them out.
            int64_t height = 0;
            QVERIFY(camera->parameters->GetIntegerValue("Height", height).IsOK());
            // A failed Gain write comes before the regions, so the height is still 1081. A failed
            // ExposureTime write comes after MROI_Enable=true, so the height is that of the two
            // regions.
            QCOMPARE(height, int64_t(writes.contains("MROI_Enable=true") ? two_regions_height : 1081));
        }
        if (result == 0) {
            QCOMPARE(camera->height, int64_t(two_regions_height));
            QVERIFY(camera->acquisition_start && camera->acquisition_stop);
        }
    }

    // The codes differ from those of init_camera(): here -2 means that no matching device was
    // found, which init_camera() reports as -1. The last column counts address attempts, failed
    // ones included.
    void enum_connect_camera_data()
    {
        QTest::addColumn<NetworkSetup>("setup");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("ip_configurations");

        QTest::newRow("discovery fails")
            << NetworkSetup([] { pvsim::set_find_failures(1); }) << -1
            << QStringList{"*** PvSystem::Find Error: GENERIC_ERROR"} << 0;
        QTest::newRow("no interfaces") << NetworkSetup([] { pvsim::clear_network(); }) << -2
                                       << QStringList{"*** No device found! ***"} << 0;
        QTest::newRow("MAC in upper case")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.mac_upper_case = true; }); }) << -2
            << QStringList{found, rgb_listed, "*** No device found! ***"} << 0;
        // Devices are visited in the order they were added, and each is listed before it is
        // compared. "Other camera" is therefore printed, while "Behind it" and "Next interface"
        // come after the match and are not.
        QTest::newRow("first match on the first interface ends the search")
            << NetworkSetup([] {
                   pvsim::clear_network();
                   const int first = pvsim::add_interface();
                   const int second = pvsim::add_interface();
                   pvsim::add_device(first, pvsim::other_gige_camera("02:00:00:00:00:01", "Other camera"));
                   pvsim::add_device(first, pvsim::spectral_camera());
                   pvsim::add_device(first, pvsim::other_gige_camera("02:00:00:00:00:02", "Behind it"));
                   pvsim::add_device(second, pvsim::other_gige_camera("02:00:00:00:00:03", "Next interface"));
               })
            << 0 << QStringList{"    Display ID: Other camera", found, "set ip success", connected, ""} << 1;
        QTest::newRow("found on the second interface past a USB3 camera")
            << NetworkSetup([] {
                   pvsim::clear_network();
                   const int first = pvsim::add_interface();
                   const int second = pvsim::add_interface();
                   pvsim::add_device(first, pvsim::usb3_camera("usb-spectral-1", "USB3 camera"));
                   pvsim::add_device(second, pvsim::spectral_camera());
               })
            << 0 << QStringList{"    Display ID: USB3 camera", found, "set ip success", connected, ""} << 1;
        // Resetting the display ID makes it absent, which is not the same as the empty text given
        // a line above. The listed line must then end right after the colon and its blank.
        QTest::newRow("a null display ID prints as nothing")
            << NetworkSetup([] {
                   pvsim::clear_network();
                   const int i = pvsim::add_interface();
                   pvsim::DeviceSpec unnamed = pvsim::other_gige_camera("02:00:00:00:00:01", "");
                   unnamed.display_id.reset();
                   pvsim::add_device(i, unnamed);
                   pvsim::add_device(i, pvsim::spectral_camera());
               })
            << 0 << QStringList{"    Display ID: ", found, "set ip success", connected, ""} << 1;
        // Nine failures and one success use exactly the ten attempts allowed, and the failures
        // leave no trace on the console.
        QTest::newRow("IP configuration fails 9 times, then takes")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.ip_config_failures = 9; }); }) << 0
            << QStringList{found, "set ip success", connected, ""} << 10;
        // The eleventh attempt would succeed, but it is not made. Together with the row above this
        // fixes the limit at exactly ten.
        QTest::newRow("IP configuration fails 10 times")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.ip_config_failures = 10; }); }) << -1
            << QStringList{found, "*** set ip failed 10 times, camera not configured ***"} << 10;
        QTest::newRow("IP configuration never takes")
            << NetworkSetup([] { fault([](pvsim::Faults& f) { f.ip_config_failures = pvsim::always; }); }) << -1
            << QStringList{found, "*** set ip failed 10 times, camera not configured ***"} << 10;
    }

    void enum_connect_camera()
    {
        QFETCH(NetworkSetup, setup);
        QFETCH(int, result);
        QFETCH(QStringList, lines);
        QFETCH(int, ip_configurations);
        setup();
        camera = new Camera;
        StdoutCapture out;
        QCOMPARE(camera->enum_connect_camera(), result);
        QCOMPARE(out.lines(), lines);

        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        const std::vector<pvsim::Event> ip = r.of(pvsim::EventKind::IpConfiguration);
        QCOMPARE(int(ip.size()), ip_configurations);
        // Each attempt has to send the same three values, whether it failed or took.
        for (const pvsim::Event& e : ip)
            QCOMPARE(e.value, std::string("192.168.123.3 255.255.255.0 192.168.123.1"));
        QCOMPARE(r.open_connections, result == 0 ? 1 : 0);
        // device_info marks a camera that was found and connected. Any failure has to leave it
        // null, or the next call would skip the search.
        QCOMPARE(camera->device_info != nullptr, result == 0);
        // Nothing but the spectral camera was ever connected.
        for (const char* other : {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03", "usb-spectral-1"})
            QCOMPARE(pvsim::record(other).count(pvsim::EventKind::Connect), 0);
    }

    // The refused camera is searched for again, and found, by the next call.
    void refused_connection_searches_again()
    {
        // The first call uses up the single refusal, so the second call meets a healthy camera.
        fault([](pvsim::Faults& f) { f.connect_refusals = 1; });
        camera = new Camera;
        StdoutCapture out;
        QCOMPARE(camera->enum_connect_camera(), -1);
        QCOMPARE(camera->device_info, nullptr);
        QCOMPARE(camera->device, nullptr);
        QCOMPARE(pvsim::record(pvsim::spectral_mac).live_handles, 0);
        out.clear();
        QCOMPARE(camera->enum_connect_camera(), 0);
        QCOMPARE(out.lines(), (QStringList{found, "set ip success", connected, ""}));
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        // One address configuration per call: the refusal cleared device_info, so the second call
        // started from the search again and did not reuse the earlier result.
        QCOMPARE(r.count(pvsim::EventKind::IpConfiguration), 2);
        QCOMPARE(r.open_connections, 1);
        QCOMPARE(r.live_handles, 1);
    }

    // A camera found before is taken from the new discovery without a search
    // on the console, and its earlier connection is not left open.
    void found_camera_is_found_again_silently()
    {
        camera = new Camera;
        QCOMPARE(camera->enum_connect_camera(), 0);
        StdoutCapture out;
        QCOMPARE(camera->enum_connect_camera(), 0);
        QCOMPARE(out.lines(), (QStringList{connected, ""}));
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        // The second call neither searches nor sets the address, but it does connect anew. Two
        // connects with only one connection open and one handle alive show that the first device
        // was closed and freed.
        QCOMPARE(r.count(pvsim::EventKind::IpConfiguration), 1);
        QCOMPARE(r.count(pvsim::EventKind::Connect), 2);
        QCOMPARE(r.open_connections, 1);
        QCOMPARE(r.live_handles, 1);
    }

    void found_camera_gone_from_the_network()
    {
        camera = new Camera;
        QCOMPARE(camera->enum_connect_camera(), 0);
        // The camera disappears while it is connected and device_info is set. The next call
        // reports only that nothing was found, without listing the RGB camera, and forgets the old
        // device_info.
        QVERIFY(pvsim::remove_device(pvsim::spectral_mac));
        StdoutCapture out;
        QCOMPARE(camera->enum_connect_camera(), -2);
        QCOMPARE(out.lines(), QStringList{"*** No device found! ***"});
        QCOMPARE(camera->device_info, nullptr);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The class with Q_OBJECT lives in
// this source file, which is why the moc output is included below.
QTEST_GUILESS_MAIN(TestSpectralBringUp)
#include "tst_spectral_bringup.moc"
