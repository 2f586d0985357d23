// Discovery, descriptions, IP configuration and connection of the
// simulated network.

#include <QtTest>

#include "camlib_rig.h"

// Drives the Pv discovery and connection calls against a simulated network and compares what they
// return with faults planned beforehand. A test plans faults or edits the device list through
// pvsim, runs Find, takes a device description from the PvSystem and hands it to the connect or
// open call; several then read the simulator's record of the device to see what reached it. The
// plan and the record are global state, which init() resets, so planning has to come before the
// calls it should affect. Descriptions are plain pointers obtained from a PvSystem, which
// therefore stays in scope while they are used. Table rows come from the _data functions, and the
// metatype declaration lets std::string be a column type.
Q_DECLARE_METATYPE(std::string)

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before each test function and again before each data row. Without it a
    // removed device or a half-used fault plan would carry over into the next row.
    void init() { pvsim::reset(); }

    void default_network_holds_the_two_cameras()
    {
        PvSystem system;
        QVERIFY(system.Find().IsOK());
        QCOMPARE(system.GetInterfaceCount(), 1u);
        const PvInterface* in = system.GetInterface(0);
        QCOMPARE(in->GetDeviceCount(), 2u);
        // With two devices the valid indices are 0 and 1, so 2 is the first one past the end. It
        // must give null, as must interface index 1 on the next line.
        QVERIFY(in->GetDeviceInfo(2) == nullptr);
        QVERIFY(system.GetInterface(1) == nullptr);
        // The cast gives null both for a null description and for one that is not GigE Vision, so
        // the check on both pointers covers presence and kind at once. The MAC checks after it fix
        // the order: spectral camera at index 0, RGB camera at index 1.
        auto spectral = dynamic_cast<const PvDeviceInfoGEV*>(in->GetDeviceInfo(0));
        auto rgb = dynamic_cast<const PvDeviceInfoGEV*>(in->GetDeviceInfo(1));
        QVERIFY(spectral && rgb);
        QCOMPARE(spectral->GetMACAddress().str(), std::string("70:f8:e7:b0:07:c4"));
        QCOMPARE(rgb->GetMACAddress().str(), std::string("00:26:ac:a1:00:9d"));
        QVERIFY(spectral->GetDisplayID().GetAscii() != nullptr);
        QVERIFY(!spectral->GetConnectionID().str().empty());
        QVERIFY(spectral->GetConnectionID() != rgb->GetConnectionID());
    }

    void mac_text_case_data()
    {
        QTest::addColumn<bool>("upper");
        QTest::addColumn<std::string>("expected");
        QTest::newRow("normal") << false << std::string("70:f8:e7:b0:07:c4");
        QTest::newRow("upper case fault") << true << std::string("70:F8:E7:B0:07:C4");
    }

    void mac_text_case()
    {
        QFETCH(bool, upper);
        QFETCH(std::string, expected);
        pvsim::Faults f;
        f.mac_upper_case = upper;
        // The fault has to be in place before Find, because the description read below comes out
        // of that search.
        pvsim::set_faults(pvsim::spectral_mac, f);
        PvSystem system;
        QVERIFY(system.Find().IsOK());
        auto info = dynamic_cast<const PvDeviceInfoGEV*>(system.GetInterface(0)->GetDeviceInfo(0));
        QCOMPARE(info->GetMACAddress().str(), expected);
        // The device stays listed in both rows, but with upper-case text the search by
        // spectral_mac is expected to miss it. Code that looks cameras up by MAC text depends on
        // the case.
        QCOMPARE(find_device(system, pvsim::spectral_mac) != nullptr, !upper);
    }

    void find_fails_as_planned()
    {
        // A count of 2 is used up by the two rounds of the loop, and the third Find succeeds on
        // the same PvSystem object.
        pvsim::set_find_failures(2, PvResult::TIMEOUT);
        PvSystem system;
        for (int i = 0; i < 2; ++i) {
            const PvResult r = system.Find();
            QVERIFY(!r.IsOK());
            QCOMPARE(r.GetCodeString().str(), std::string("TIMEOUT"));
            // A failed Find leaves no interface behind, so callers have to look at the result
            // before they ask for interface 0.
            QCOMPARE(system.GetInterfaceCount(), 0u);
        }
        QVERIFY(system.Find().IsOK());
        QCOMPARE(system.GetInterfaceCount(), 1u);
    }

    void missing_device_is_not_listed_data()
    {
        QTest::addColumn<bool>("by_fault");
        QTest::newRow("fault") << true;
        QTest::newRow("removed") << false;
    }

    void missing_device_is_not_listed()
    {
        QFETCH(bool, by_fault);
        // A device can vanish in two ways, by a fault on a device that stays configured or by
        // removal from the network. Both must look the same to the code under test, so one set of
        // checks serves both rows.
        if (by_fault) {
            pvsim::Faults f;
            f.missing = true;
            pvsim::set_faults(pvsim::spectral_mac, f);
        } else {
            QVERIFY(pvsim::remove_device(pvsim::spectral_mac));
        }
        PvSystem system;
        QVERIFY(system.Find().IsOK());
        QCOMPARE(system.GetInterface(0)->GetDeviceCount(), 1u);
        // The count of 1 does not say which camera is gone; these two searches do.
        QVERIFY(!find_device(system, pvsim::spectral_mac));
        QVERIFY(find_device(system, pvsim::rgb_mac));
        // This call names the device by MAC and needs no description, so it has to be refused
        // separately from the listing.
        QVERIFY(!PvDeviceGEV::SetIPConfiguration(pvsim::spectral_mac, "127.0.0.3", "255.0.0.0", "127.0.0.1").IsOK());
    }

    void several_interfaces_and_other_kinds()
    {
        // The default cameras have to go first, since the counts and indices below are those of
        // the devices added here, in the order of adding.
        pvsim::clear_network();
        const int first = pvsim::add_interface();
        const int second = pvsim::add_interface();
        pvsim::add_device(first, pvsim::usb3_camera("usb-1", "USB camera"));
        pvsim::add_device(first, pvsim::other_gige_camera("02:00:00:00:00:01", "Other camera"));
        pvsim::DeviceSpec nameless = pvsim::other_gige_camera("02:00:00:00:00:02", "");
        // An absent display id must come out as null text, which is checked on device 2 below.
        // Code that prints ids has to allow for a null GetAscii().
        nameless.display_id.reset();
        pvsim::add_device(first, nameless);
        pvsim::add_device(second, pvsim::spectral_camera());

        PvSystem system;
        QVERIFY(system.Find().IsOK());
        QCOMPARE(system.GetInterfaceCount(), 2u);
        const PvInterface* in = system.GetInterface(0);
        QCOMPARE(in->GetDeviceCount(), 3u);
        const PvDeviceInfo* usb = in->GetDeviceInfo(0);
        QVERIFY(usb != nullptr);
        QVERIFY(dynamic_cast<const PvDeviceInfoGEV*>(usb) == nullptr);
        QCOMPARE(usb->GetDisplayID().str(), std::string("USB camera"));
        QVERIFY(in->GetDeviceInfo(2)->GetDisplayID().GetAscii() == nullptr);
        // Comparing pointers shows that find_device returns the system's own description, not a
        // copy, and that it searches beyond the first interface.
        QVERIFY(find_device(system, pvsim::spectral_mac) == system.GetInterface(1)->GetDeviceInfo(0));

        // A USB device connects, but not as a GigE Vision device.
        PvResult result;
        // The handle owns the raw pointer and releases the device at the end of the scope.
        DeviceHandle device(PvDevice::CreateAndConnect(usb, &result));
        QVERIFY(result.IsOK());
        QVERIFY(dynamic_cast<PvDeviceGEV*>(device.get()) == nullptr);
    }

    void ip_configuration_data()
    {
        QTest::addColumn<int>("failures");
        QTest::newRow("accepted") << 0;
        QTest::newRow("fails twice") << 2;
    }

    void ip_configuration()
    {
        QFETCH(int, failures);
        pvsim::Faults f;
        f.ip_config_failures = failures;
        pvsim::set_faults(pvsim::spectral_mac, f);
        // Counting starts at 1 because the first try happens in the loop condition. With two
        // planned failures the body runs twice and attempts ends at 3, which equals failures + 1.
        int attempts = 1;
        // The limit of ten keeps the loop from running forever if the call never succeeds; QVERIFY
        // then leaves the test function.
        while (!PvDeviceGEV::SetIPConfiguration(pvsim::spectral_mac, "127.0.0.3", "255.0.0.0", "127.0.0.1").IsOK())
            QVERIFY(++attempts <= 10);
        QCOMPARE(attempts, failures + 1);
        const auto events = pvsim::record(pvsim::spectral_mac).of(pvsim::EventKind::IpConfiguration);
        // Refused requests are recorded too, so two failures and one success make three events,
        // and just the last has to be ok.
        QCOMPARE(int(events.size()), failures + 1);
        QVERIFY(events.back().ok);
        QCOMPARE(events.back().value, std::string("127.0.0.3 255.0.0.0 127.0.0.1"));
        // Searching after the change matters: the new address is read from a description that this
        // Find produced.
        PvSystem system;
        system.Find();
        auto info = dynamic_cast<const PvDeviceInfoGEV*>(find_device(system, pvsim::spectral_mac));
        QCOMPARE(info->GetIPAddress().str(), std::string("127.0.0.3"));
    }

    // Each call has a single bad argument, so the code tells which check refused it: NOT_FOUND for
    // an unknown MAC, INVALID_PARAMETER for an address that cannot be used.
    void ip_configuration_refuses_bad_arguments()
    {
        QCOMPARE(PvDeviceGEV::SetIPConfiguration("02:00:00:00:00:09", "127.0.0.3", "255.0.0.0", "127.0.0.1").GetCode(),
                 PvResult::NOT_FOUND);
        QCOMPARE(PvDeviceGEV::SetIPConfiguration(pvsim::spectral_mac, "not an address", "255.0.0.0", "127.0.0.1").GetCode(),
                 PvResult::INVALID_PARAMETER);
        QCOMPARE(PvDeviceGEV::SetIPConfiguration(pvsim::spectral_mac, PvString(), "255.0.0.0", "127.0.0.1").GetCode(),
                 PvResult::INVALID_PARAMETER);
    }

    void connection_refusals_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("connected_at");   // 0: never
        QTest::newRow("accepted") << 0 << 1 << 1;
        QTest::newRow("first two refused") << 2 << 3 << 3;
        QTest::newRow("always refused") << pvsim::always << 4 << 0;
    }

    void connection_refusals()
    {
        QFETCH(int, refusals);
        QFETCH(int, attempts);
        QFETCH(int, connected_at);
        pvsim::Faults f;
        f.connect_refusals = refusals;
        pvsim::set_faults(pvsim::spectral_mac, f);
        PvSystem system;
        system.Find();
        const PvDeviceInfo* info = find_device(system, pvsim::spectral_mac);
        // Holds the number of the attempt that succeeded, counted from 1, and stays 0 while none
        // has. It also ends the loop, so "first two refused" stops at 3 and "always refused" uses
        // up its four attempts.
        int connected = 0;
        for (int i = 1; i <= attempts && !connected; ++i) {
            PvResult result;
            PvDevice* d = PvDevice::CreateAndConnect(info, &result);
            QVERIFY(d != nullptr);   // a refused connection still hands out a handle to free
            QCOMPARE(d->IsConnected(), result.IsOK());
            // A refused handle still has a parameter array, but writes through it must fail.
            if (result.IsOK())
                connected = i;
            else
                QVERIFY(!d->GetParameters()->SetEnumValue("TriggerMode", "On").IsOK());
            // Refused handles need freeing as well as connected ones; otherwise live_handles would
            // not be back at 0 below.
            PvDevice::Free(d);
        }
        QCOMPARE(connected, connected_at);
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        QCOMPARE(r.count(pvsim::EventKind::Connect, true), connected_at ? 1 : 0);
        // Frees count attempts, not connections: 3 for "first two refused", and 4 for "always
        // refused", where no connection succeeded.
        QCOMPARE(r.count(pvsim::EventKind::Free), connected_at ? connected_at : attempts);
        QCOMPARE(r.live_handles, 0);
        QCOMPARE(r.open_connections, 0);
    }

    // Without a description there is not even a handle, unlike a refused connection, which returns
    // one that must be freed.
    void null_description_is_refused()
    {
        PvResult result;
        QVERIFY(PvDevice::CreateAndConnect(nullptr, &result) == nullptr);
        QVERIFY(!result.IsOK());
    }

    void device_kind_data()
    {
        QTest::addColumn<bool>("not_gige");
        QTest::newRow("GigE Vision") << false;
        QTest::newRow("not GigE fault") << true;
    }

    void device_kind()
    {
        QFETCH(bool, not_gige);
        pvsim::Faults f;
        f.not_gige = not_gige;
        pvsim::set_faults(pvsim::spectral_mac, f);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        // The connection itself succeeds in both rows. What changes is the class of the device and
        // of the stream, so callers must check both casts.
        QCOMPARE(dynamic_cast<PvDeviceGEV*>(rig.device.get()) == nullptr, not_gige);
        QCOMPARE(dynamic_cast<PvStreamGEV*>(rig.stream.get()) == nullptr, not_gige);
    }

    void packet_size_and_destination_data()
    {
        QTest::addColumn<bool>("packet_fails");
        QTest::addColumn<bool>("destination_fails");
        QTest::newRow("both work") << false << false;
        QTest::newRow("packet size fails") << true << false;
        QTest::newRow("destination fails") << false << true;
    }

    void packet_size_and_destination()
    {
        QFETCH(bool, packet_fails);
        QFETCH(bool, destination_fails);
        pvsim::Faults f;
        f.packet_size_fails = packet_fails;
        f.stream_destination_fails = destination_fails;
        pvsim::set_faults(pvsim::rgb_mac, f);
        Rig rig;
        QVERIFY(rig.connect(pvsim::rgb_mac));
        auto gev = dynamic_cast<PvDeviceGEV*>(rig.device.get());
        auto stream = dynamic_cast<PvStreamGEV*>(rig.stream.get());
        // Each fault may hit just its own call: a failed packet size negotiation must leave the
        // stream destination working, and the other way round.
        QCOMPARE(gev->NegotiatePacketSize(0, 0).IsOK(), !packet_fails);
        QCOMPARE(stream->GetLocalIPAddress().str(), std::string("127.0.0.1"));
        QVERIFY(stream->GetLocalPort() != 0);
        QCOMPARE(gev->SetStreamDestination(stream->GetLocalIPAddress(), stream->GetLocalPort(), 0).IsOK(),
                 !destination_fails);
        const auto dest = pvsim::record(pvsim::rgb_mac).of(pvsim::EventKind::StreamDestination);
        // One event is expected even where the destination is refused, since the request is
        // recorded whatever its outcome.
        QCOMPARE(dest.size(), std::size_t(1));
        QCOMPARE(dest[0].value, "127.0.0.1:" + std::to_string(stream->GetLocalPort()));
    }

    void stream_open_failures_data()
    {
        QTest::addColumn<int>("failures");
        QTest::newRow("opens") << 0;
        QTest::newRow("first fails") << 1;
        QTest::newRow("never opens") << pvsim::always;
    }

    void stream_open_failures()
    {
        QFETCH(int, failures);
        pvsim::Faults f;
        f.stream_open_failures = failures;
        pvsim::set_faults(pvsim::spectral_mac, f);
        PvSystem system;
        system.Find();
        const PvString id = find_device(system, pvsim::spectral_mac)->GetConnectionID();
        for (int attempt = 1; attempt <= 3; ++attempt) {
            PvResult result;
            StreamHandle s(PvStream::CreateAndOpen(id, &result));
            // With one planned failure, attempt 1 fails and attempts 2 and 3 open. The constant
            // for "always" is tested by itself, so the expectation does not depend on its numeric
            // value.
            const bool expect_open = failures != pvsim::always && attempt > failures;
            // A failed open returns null, so there is nothing to free, in contrast to a refused
            // device connection.
            QCOMPARE(s != nullptr, expect_open);
            QCOMPARE(result.IsOK(), expect_open);
        }
        PvResult result;
        QVERIFY(PvStream::CreateAndOpen("no such camera", &result) == nullptr);
        QCOMPARE(result.GetCode(), PvResult::NOT_FOUND);
    }

    void descriptions_stay_valid_until_the_next_find()
    {
        PvSystem system;
        system.Find();
        const PvDeviceInfo* info = find_device(system, pvsim::rgb_mac);
        pvsim::remove_device(pvsim::rgb_mac);
        // The network changed, the description of the last Find did not.
        QCOMPARE(dynamic_cast<const PvDeviceInfoGEV*>(info)->GetMACAddress().str(), std::string(pvsim::rgb_mac));
        PvResult result;
        // A description can be readable and still be out of date. Connecting with it asks the
        // network as it is now, hence NOT_FOUND.
        DeviceHandle gone(PvDevice::CreateAndConnect(info, &result));
        QCOMPARE(result.GetCode(), PvResult::NOT_FOUND);
        // From here on info is not used again, because descriptions are relied on just until the
        // next Find.
        system.Find();
        QVERIFY(find_device(system, pvsim::rgb_mac) == nullptr);
    }
};

// Supplies a main() without a GUI application, so no display is needed. The moc include after it
// is required because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_camlib_discovery.moc"
