// Feature trees of the two camera models: kinds, validation, derived
// Height, user sets, failing and missing features, and the record.

#include <QtTest>

#include "camlib_rig.h"

// Exercises the parameter array of a connected simulated camera: which kind each feature has,
// which writes are refused and with what code, and how some features change others. Most tests
// connect through connect_to(), write or execute features, and then check either the values read
// back or the events in pvsim::record(). Feature values, planned faults and the record belong to
// the simulated device and not to the connection, so init() must clear them between rows. Faults
// are set before connecting. The PvSystem is declared ahead of the device handle in each test and
// so outlives it.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Runs Find first, because find_device looks through the descriptions the system holds at that
// moment. The connection result is not passed on, so a caller notices a failure by what the handle
// then does. The system comes from the caller, who can connect through it again later.
DeviceHandle connect_to(PvSystem& system, const char* mac)
{
    system.Find();
    PvResult result;
    return DeviceHandle(PvDevice::CreateAndConnect(find_device(system, mac), &result));
}

}  // namespace

class TestFeatures : public QObject {
    Q_OBJECT

private slots:
    // Written values survive a disconnect, as feature_values_outlive_a_connection shows, so
    // without this reset one row's writes would become the next row's starting values.
    void init() { pvsim::reset(); }

    void parameters_have_their_kinds_data()
    {
        QTest::addColumn<std::string>("mac");
        QTest::addColumn<std::string>("name");
        QTest::addColumn<int>("kind");   // 0 int, 1 float, 2 enum, 3 bool, 4 command
        const std::string s = pvsim::spectral_mac, c = pvsim::rgb_mac;
        QTest::newRow("MotorShutter_PulseFwd") << s << std::string("MotorShutter_PulseFwd") << 0;
        QTest::newRow("Gain") << s << std::string("Gain") << 1;
        QTest::newRow("ExposureTime") << s << std::string("ExposureTime") << 1;
        QTest::newRow("TriggerMode") << s << std::string("TriggerMode") << 2;
        QTest::newRow("MROI_Enable") << s << std::string("MROI_Enable") << 3;
        QTest::newRow("Height") << s << std::string("Height") << 0;
        QTest::newRow("AcquisitionFrameRate") << s << std::string("AcquisitionFrameRate") << 1;
        QTest::newRow("spectral AcquisitionStart") << s << std::string("AcquisitionStart") << 4;
        QTest::newRow("UserSetSelector") << c << std::string("UserSetSelector") << 2;
        QTest::newRow("UserSetLoad") << c << std::string("UserSetLoad") << 4;
        QTest::newRow("AcquisitionLineRate") << c << std::string("AcquisitionLineRate") << 1;
        QTest::newRow("SensorWidth") << c << std::string("SensorWidth") << 0;
        QTest::newRow("FFCCalPRNU") << c << std::string("FFCCalPRNU") << 4;
        QTest::newRow("rgb AcquisitionStop") << c << std::string("AcquisitionStop") << 4;
    }

    void parameters_have_their_kinds()
    {
        QFETCH(std::string, mac);
        QFETCH(std::string, name);
        QFETCH(int, kind);
        PvSystem system;
        DeviceHandle d = connect_to(system, mac.c_str());
        PvGenParameterArray* p = d->GetParameters();
        PvGenParameter* g = p->Get(name);
        QVERIFY(g != nullptr);
        QCOMPARE(g->GetName().str(), name);
        // For each feature at most one typed getter may answer; the others must return null. A
        // command has kind 4, so all four getters here give null and just the cast below succeeds.
        QCOMPARE(p->GetInteger(name) != nullptr, kind == 0);
        QCOMPARE(p->GetFloat(name) != nullptr, kind == 1);
        QCOMPARE(p->GetEnum(name) != nullptr, kind == 2);
        QCOMPARE(p->GetBoolean(name) != nullptr, kind == 3);
        QCOMPARE(dynamic_cast<PvGenCommand*>(g) != nullptr, kind == 4);
        QVERIFY(p->Get("NoSuchFeature") == nullptr);
    }

    void writes_are_validated_data()
    {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<int>("kind");   // 0 int, 1 float, 2 enum, 3 bool
        QTest::addColumn<double>("number");
        QTest::addColumn<std::string>("text");
        // The expected code travels as an int, which QtTest can store in a column without a
        // metatype declaration for the result enum.
        QTest::addColumn<int>("code");
        QTest::newRow("binning 1") << std::string("BinningVertical") << 0 << 1.0 << std::string() << int(PvResult::OK);
        QTest::newRow("binning 9") << std::string("BinningVertical") << 0 << 9.0 << std::string() << int(PvResult::INVALID_PARAMETER);
        QTest::newRow("gain 2") << std::string("Gain") << 1 << 2.0 << std::string() << int(PvResult::OK);
        // The same number is accepted as a float one row earlier, so this refusal is about the
        // kind of the feature and not about its range.
        QTest::newRow("gain as integer") << std::string("Gain") << 0 << 2.0 << std::string() << int(PvResult::INVALID_PARAMETER);
        QTest::newRow("trigger On") << std::string("TriggerMode") << 2 << 0.0 << std::string("On") << int(PvResult::OK);
        // Enum entries are matched by exact text: "On" is accepted and "on" is not.
        QTest::newRow("trigger on") << std::string("TriggerMode") << 2 << 0.0 << std::string("on") << int(PvResult::INVALID_PARAMETER);
        QTest::newRow("Mono12") << std::string("PixelFormat") << 2 << 0.0 << std::string("Mono12") << int(PvResult::OK);
        QTest::newRow("Mono16") << std::string("PixelFormat") << 2 << 0.0 << std::string("Mono16") << int(PvResult::INVALID_PARAMETER);
        // Height is calculated from the regions and cannot be written. The code differs from that
        // of a bad value, so callers can tell a locked feature from a wrong number.
        QTest::newRow("Height read-only") << std::string("Height") << 0 << 100.0 << std::string() << int(PvResult::ACCESS_DENIED);
        QTest::newRow("absent") << std::string("Nothing") << 3 << 1.0 << std::string() << int(PvResult::NOT_FOUND);
        QTest::newRow("MROI_Enable") << std::string("MROI_Enable") << 3 << 1.0 << std::string() << int(PvResult::OK);
    }

    void writes_are_validated()
    {
        QFETCH(std::string, name);
        QFETCH(int, kind);
        QFETCH(double, number);
        QFETCH(std::string, text);
        QFETCH(int, code);
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        PvResult r;
        // Kinds 0, 1 and 3 take their value from number and kind 2 takes it from text; the unused
        // column is filler. Booleans fall into the default branch, where any number but 0 means
        // true.
        switch (kind) {
        case 0: r = p->SetIntegerValue(name, int64_t(number)); break;
        case 1: r = p->SetFloatValue(name, number); break;
        case 2: r = p->SetEnumValue(name, text); break;
        default: r = p->SetBooleanValue(name, number != 0); break;
        }
        QCOMPARE(int(r.GetCode()), code);
        const auto writes = pvsim::record(pvsim::spectral_mac).of(pvsim::EventKind::Write);
        // A refused write leaves an event as well, even for a name that does not exist. "binning
        // 9" therefore gives one event with ok false.
        QCOMPARE(writes.size(), std::size_t(1));
        QCOMPARE(writes[0].name, name);
        QCOMPARE(writes[0].ok, code == int(PvResult::OK));
    }

    void values_read_back()
    {
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        QVERIFY(p->SetFloatValue("ExposureTime", 1234.5).IsOK());
        QVERIFY(p->SetEnumValue("TriggerMode", "On").IsOK());
        double exposure = 0;
        PvString mode;
        int64_t width = 0;
        QVERIFY(p->GetFloat("ExposureTime")->GetValue(exposure).IsOK());
        QVERIFY(p->GetEnum("TriggerMode")->GetValue(mode).IsOK());
        QVERIFY(p->GetIntegerValue("Width", width).IsOK());
        QCOMPARE(exposure, 1234.5);
        QCOMPARE(mode.str(), std::string("On"));
        // Width was not written here, so this is the value the camera starts with.
        QCOMPARE(width, int64_t(1024));
        // Reading is as strict about kinds as writing: a float feature is not converted for an
        // integer read.
        QVERIFY(!p->GetIntegerValue("ExposureTime", width).IsOK());
    }

    void height_follows_the_regions_data()
    {
        QTest::addColumn<std::vector<int>>("regions");
        QTest::addColumn<int>("height");
        QTest::newRow("empty list") << std::vector<int>{} << 0;
        QTest::newRow("0+100 and 200+50") << std::vector<int>{0, 100, 200, 50} << 150;
        QTest::newRow("one region") << std::vector<int>{10, 224} << 224;
        // The list holds pairs of start row and height. The trailing 7 has no height to go with it
        // and adds nothing, which leaves 100.
        QTest::newRow("odd count") << std::vector<int>{0, 100, 7} << 100;
        // The entry at row 50 has height 0 and closes the list, so the 30 rows after it are not
        // counted and the height stays 10.
        QTest::newRow("zero height ends the list") << std::vector<int>{0, 10, 50, 0, 70, 30} << 10;
        QTest::newRow("whole sensor") << std::vector<int>{0, 1081} << 1081;
    }

    void height_follows_the_regions()
    {
        QFETCH(std::vector<int>, regions);
        QFETCH(int, height);
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        // Starting from -1 makes sure that the number compared below was really set by the read.
        int64_t value = -1;
        QVERIFY(p->GetIntegerValue("Height", value).IsOK());
        QCOMPARE(value, int64_t(1081));   // regions off
        write_regions(p, regions);
        QVERIFY(p->GetIntegerValue("Height", value).IsOK());
        QCOMPARE(value, int64_t(height));
        // A row is 1024 columns of two bytes, or 2048 bytes. Regions of 100 and 50 rows give 150 *
        // 2048 = 307200 bytes, and an empty list gives a payload of 0.
        QCOMPARE(d->GetPayloadSize(), int64_t(height) * 2048);
    }

    void region_selector_shows_the_entry()
    {
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        write_regions(p, {0, 100, 200, 50});
        int64_t y = 0, h = 0;
        // MROI_Index is a selector: MROI_Y and MROI_H show the entry it points at, so it has to be
        // written before they are read. Index 1 is the second pair, 200 and 50.
        p->SetIntegerValue("MROI_Index", 1);
        p->GetIntegerValue("MROI_Y", y);
        p->GetIntegerValue("MROI_H", h);
        QCOMPARE(y, int64_t(200));
        QCOMPARE(h, int64_t(50));
        p->SetIntegerValue("MROI_Index", 2);
        p->GetIntegerValue("MROI_Y", y);
        // Entry 2 lies behind the two that were written. Its start reads 1081, one past the last
        // sensor row, 1080.
        QCOMPARE(y, int64_t(1081));
    }

    void regions_are_locked_while_streaming()
    {
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        // From here to StreamDisable the regions, on which the payload size depends, cannot be
        // written. TriggerMode is not part of the lock and stays writable.
        d->StreamEnable();
        QCOMPARE(p->SetIntegerValue("MROI_H", 10).GetCode(), PvResult::ACCESS_DENIED);
        QVERIFY(p->SetEnumValue("TriggerMode", "Off").IsOK());
        d->StreamDisable();
        QVERIFY(p->SetIntegerValue("MROI_H", 10).IsOK());
    }

    void failing_feature_data()
    {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<int>("times");
        QTest::newRow("ExposureTime once") << std::string("ExposureTime") << 1;
        QTest::newRow("Gain twice") << std::string("Gain") << 2;
        QTest::newRow("ExposureTime always") << std::string("ExposureTime") << pvsim::always;
        QTest::newRow("AcquisitionStart once") << std::string("AcquisitionStart") << 1;
    }

    void failing_feature()
    {
        QFETCH(std::string, name);
        QFETCH(int, times);
        pvsim::Faults f;
        // The number says how many accesses to this feature fail before it works again.
        f.failing_features[name] = times;
        pvsim::set_faults(pvsim::spectral_mac, f);
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        // Executes the command or writes the float, whichever the row names. Both returns must
        // have the same type, because the lambda's return type is deduced. The values written are
        // ones the camera accepts, so a refusal can come just from the plan.
        auto attempt = [&] {
            if (name == "AcquisitionStart")
                return dynamic_cast<PvGenCommand*>(p->Get(name))->Execute();
            return p->SetFloatValue(name, name == "Gain" ? 2.0 : 2000.0);
        };
        // For "Gain twice", rounds 0 and 1 fail and rounds 2 and 3 succeed. With "always" all four
        // have to fail.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(attempt().IsOK(), times != pvsim::always && i >= times);
        QVERIFY(p->SetIntegerValue("BinningVertical", 1).IsOK());   // others unaffected
    }

    void missing_feature_is_absent()
    {
        pvsim::Faults f;
        f.missing_features = {"AcquisitionStop"};
        pvsim::set_faults(pvsim::spectral_mac, f);
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        // A missing feature is seen as a null pointer, not as an error code, and its counterpart
        // AcquisitionStart must be untouched.
        QVERIFY(d->GetParameters()->Get("AcquisitionStop") == nullptr);
        QVERIFY(d->GetParameters()->Get("AcquisitionStart") != nullptr);
    }

    void user_set_3_data()
    {
        QTest::addColumn<bool>("missing");
        QTest::newRow("present") << false;
        QTest::newRow("missing") << true;
    }

    void user_set_3()
    {
        QFETCH(bool, missing);
        pvsim::Faults f;
        f.user_set3_missing = missing;
        pvsim::set_faults(pvsim::rgb_mac, f);
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::rgb_mac);
        PvGenParameterArray* p = d->GetParameters();
        QCOMPARE(p->SetEnumValue("UserSetSelector", "UserSet3").IsOK(), !missing);
        // Nothing can be loaded if the set could not be selected, so the row ends here.
        if (missing)
            return;
        // Loading set 3 brings back its line trigger.
        p->SetEnumValue("LineTriggerMode", "Off");
        // Both settings are first moved away from what the set contains. On and Line2 below can
        // then come from nothing but the load.
        p->SetEnumValue("LineTriggerSource", "Line1");
        QVERIFY(p->GetCommand("UserSetLoad")->Execute().IsOK());
        PvString mode, source;
        p->GetEnumValue("LineTriggerMode", mode);
        p->GetEnumValue("LineTriggerSource", source);
        QCOMPARE(mode.str(), std::string("On"));
        QCOMPARE(source.str(), std::string("Line2"));
        QCOMPARE(d->GetPayloadSize(), int64_t(12582912));
    }

    void user_set_save_keeps_the_settings()
    {
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::rgb_mac);
        PvGenParameterArray* p = d->GetParameters();
        // The selector decides which set both Save and Load act on, and it stays on UserSet3 until
        // the end of the comparison.
        p->SetEnumValue("UserSetSelector", "UserSet3");
        p->SetFloatValue("AcquisitionLineRate", 9600.0);
        QVERIFY(p->ExecuteCommand("UserSetSave").IsOK());
        // Overwrites the live value after the save. Reading 9600 again proves that the load
        // restored it, where 4800 would mean that the command did nothing.
        p->SetFloatValue("AcquisitionLineRate", 4800.0);
        p->ExecuteCommand("UserSetLoad");
        double rate = 0;
        p->GetFloatValue("AcquisitionLineRate", rate);
        QCOMPARE(rate, 9600.0);
        p->SetEnumValue("UserSetSelector", "Default");
        // The Default set can be selected but not overwritten.
        QCOMPARE(p->ExecuteCommand("UserSetSave").GetCode(), PvResult::ACCESS_DENIED);
    }

    void record_keeps_order_values_and_times()
    {
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        PvGenParameterArray* p = d->GetParameters();
        p->SetIntegerValue("MotorShutter_PulseFwd", 100);
        // The pause lies between the first and second write, so their recorded times must be at
        // least 50 ms apart.
        QThread::msleep(50);
        p->SetEnumValue("TriggerMode", "On");
        p->SetFloatValue("Gain", 2.0);
        p->SetBooleanValue("MROI_Enable", true);
        p->GetCommand("AcquisitionStart")->Execute();
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        // The names come in order of writing and include writes alone; the AcquisitionStart
        // command is found under its own event kind below.
        QCOMPARE(r.written_names(),
                 (std::vector<std::string>{"MotorShutter_PulseFwd", "TriggerMode", "Gain", "MROI_Enable"}));
        const auto w = r.of(pvsim::EventKind::Write);
        QCOMPARE(w[0].value, std::string("100"));
        QCOMPARE(w[1].value, std::string("On"));
        // The float is compared as a number, which keeps the test independent of how the record
        // formats it as text.
        QCOMPARE(w[2].number, 2.0);
        QCOMPARE(w[3].value, std::string("true"));
        QVERIFY(w[1].time - w[0].time >= std::chrono::milliseconds(50));
        QCOMPARE(r.of(pvsim::EventKind::Command).at(0).name, std::string("AcquisitionStart"));
        QCOMPARE(r.last_write("Gain")->number, 2.0);
    }

    void disconnected_device_refuses_access()
    {
        PvSystem system;
        DeviceHandle d = connect_to(system, pvsim::spectral_mac);
        // The pointer is fetched while connected and used after Disconnect. It has to remain
        // usable and refuse with NOT_CONNECTED.
        PvGenCommand* start = d->GetParameters()->GetCommand("AcquisitionStart");
        QVERIFY(d->Disconnect().IsOK());
        QCOMPARE(d->GetParameters()->SetEnumValue("TriggerMode", "On").GetCode(), PvResult::NOT_CONNECTED);
        QCOMPARE(start->Execute().GetCode(), PvResult::NOT_CONNECTED);
        // Without a connection the payload size is 0, so code that sizes buffers from it must ask
        // while connected.
        QCOMPARE(d->GetPayloadSize(), int64_t(0));
        QCOMPARE(pvsim::record(pvsim::spectral_mac).open_connections, 0);
    }

    void feature_values_outlive_a_connection()
    {
        PvSystem system;
        {
            // The inner scope releases this handle before the second connection is made. No test
            // code calls Disconnect here, yet one such event is expected below, so releasing the
            // handle also disconnects.
            DeviceHandle d = connect_to(system, pvsim::spectral_mac);
            d->GetParameters()->SetFloatValue("Gain", 3.0);
        }
        DeviceHandle again = connect_to(system, pvsim::spectral_mac);
        double gain = 0;
        again->GetParameters()->GetFloatValue("Gain", gain);
        QCOMPARE(gain, 3.0);
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        // The one live handle is again; the first must be gone by now.
        QCOMPARE(r.live_handles, 1);
        QCOMPARE(r.count(pvsim::EventKind::Disconnect), 1);
    }
};

QTEST_GUILESS_MAIN(TestFeatures)
#include "tst_camlib_features.moc"
