// What the spectral camera's configuration writes, in which order and with
// which pauses; the sensor regions and the line geometry that follows them;
// how many stream buffers it makes.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <QtTest>

#include <chrono>

// Lets the region lists be stored in QTest data columns, which hold their values as QVariant.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Takes the events and not the device record, so that a test can also check the times and results
// of the same events.
QStringList written(const std::vector<pvsim::Event>& events)
{
    QStringList out;
    for (const pvsim::Event& e : events)
        out << QString::fromStdString(e.name + "=" + e.value);
    return out;
}

// Fetches the writes recorded since the last reset or clear_record(), in the order they were made,
// failed ones included.
std::vector<pvsim::Event> writes()
{
    return pvsim::record(pvsim::spectral_mac).of(pvsim::EventKind::Write);
}

}  // namespace

class TestSpectralFeatures : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        apply_camera_settings();
    }
    void cleanup() { release_camera_globals(); }

    void configuration_order_and_shutter_pauses()
    {
        // A fresh PlantEndpoints carries the default pause. It has to be in place before the
        // bring-up, or the one-second gaps checked below would not be there.
        plant.shutter_move_pause_ms = PlantEndpoints().shutter_move_pause_ms;
        QVERIFY(bring_up_spectral_camera());
        const std::vector<pvsim::Event> events = writes();
        QCOMPARE(written(events),
                 (QStringList{"MotorShutter_PulseFwd=100", "MotorShutter_PulseRev=100", "MotorShutter_PulseFwd=200",
                              "MotorShutter_PulseRev=200", "TriggerMode=On", "TriggerSource=Line0",
                              "BinningVertical=1", "PixelFormat=Mono12", "Gain=2", "MROI_Enable=false",
                              "MROI_Index=2", "MROI_Y=1081", "MROI_H=0", "MROI_Index=0", "MROI_Y=0", "MROI_H=100",
                              "MROI_Index=1", "MROI_Y=200", "MROI_H=50", "MROI_Enable=true",
                              "ExposureTime=120.30000305175781"}));
        for (const pvsim::Event& e : events)
            QVERIFY2(e.ok, e.name.c_str());
        // The exposure setting is a float, widened as it is.
        QCOMPARE(events.back().number, double(test_exposure));
        // The shutter moves one way and back, then further, a second apart.
        for (int i = 1; i <= 3; ++i)
            QVERIFY2(events[size_t(i)].time - events[size_t(i - 1)].time >= std::chrono::seconds(1),
                     qPrintable(QString("pause before write %1").arg(i)));
        // Only then the stream opens.
        const pvsim::DeviceRecord r = pvsim::record(pvsim::spectral_mac);
        QVERIFY(r.of(pvsim::EventKind::StreamOpen).front().time >= events.back().time);
    }

    // Numbers are read as pairs of start row and height, so n pairs put the closing entry at index
    // n. {0, 100, 200, 50} gives index 2 and a height of 100 + 50 = 150; {5, 10, 7} gives one
    // pair, index 1 and height 10.
    void regions_data()
    {
        QTest::addColumn<std::vector<int>>("regions");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("height");
        // With no pair the closing entry lands at index 0 with height 0, so the camera delivers no
        // rows at all, not the whole sensor.
        QTest::newRow("no regions: only the closing entry")
            << std::vector<int>{}
            << QStringList{"MROI_Enable=false", "MROI_Index=0", "MROI_Y=1081", "MROI_H=0", "MROI_Enable=true"} << 0;
        QTest::newRow("odd count: last number ignored")
            << std::vector<int>{5, 10, 7}
            << QStringList{"MROI_Enable=false", "MROI_Index=1", "MROI_Y=1081", "MROI_H=0", "MROI_Index=0",
                           "MROI_Y=5",          "MROI_H=10",    "MROI_Enable=true"}
            << 10;
        QTest::newRow("two regions")
            << std::vector<int>{0, 100, 200, 50}
            << QStringList{"MROI_Enable=false", "MROI_Index=2", "MROI_Y=1081", "MROI_H=0",
                           "MROI_Index=0",      "MROI_Y=0",     "MROI_H=100",  "MROI_Index=1",
                           "MROI_Y=200",        "MROI_H=50",    "MROI_Enable=true"}
            << 150;
    }

    void regions()
    {
        QFETCH(std::vector<int>, regions);
        QFETCH(QStringList, expected);
        QFETCH(int, height);
        camera = new Camera;
        QCOMPARE(camera->enum_connect_camera(), 0);
        // Drops what connecting has recorded, so the expected list holds the writes of set_MROI()
        // alone.
        pvsim::clear_record(pvsim::spectral_mac);
        camera->set_MROI(regions);
        QCOMPARE(written(writes()), expected);
        // Starts at -1 so that the row expecting height 0 cannot pass on a value that was never
        // filled in.
        int64_t delivered = -1;
        QVERIFY(camera->parameters->GetIntegerValue("Height", delivered).IsOK());
        QCOMPARE(delivered, int64_t(height));
    }

    void line_geometry_follows_regions_data()
    {
        QTest::addColumn<std::vector<int>>("regions");
        QTest::addColumn<int>("height");
        QTest::newRow("two regions") << std::vector<int>{0, 100, 200, 50} << 150;
        QTest::newRow("one row") << std::vector<int>{400, 1} << 1;
    }

    void line_geometry_follows_regions()
    {
        QFETCH(std::vector<int>, regions);
        QFETCH(int, height);
        // Replaces the settings made in init(). This has to come before the bring-up, which sizes
        // the matrices, frames and buffers from them.
        apply_camera_settings(regions, {0});
        QVERIFY(bring_up_spectral_camera());
        QCOMPARE(camera->height, int64_t(height));
        // A line has 1024 samples per row and a frame has 256 lines. For 150 rows that makes
        // 153600 samples a line and 39321600 a frame.
        QCOMPARE(camera->line_size, height * 1024);
        QCOMPARE(camera->frame_size, height * 262144);
        QCOMPARE(camera->black.rows, height);
        QCOMPARE(camera->white.cols, 1024);
        QCOMPARE(camera->epsilon.rows, height);
        QCOMPARE(camera->calibration_sum.rows, height);
        // Looks at the very last element, so a matrix that was filled only in part or sized for
        // other regions does not pass.
        QCOMPARE(camera->epsilon.at<float>(height - 1, 1023), 1e-8f);
        QVERIFY(spectral_frames);
        QCOMPARE(spectral_frames->height(), height);
        QCOMPARE(int(camera->stream_buffers.size()), 64);
        // A buffer holds one line at two bytes per sample: 2048 bytes per row, or 307200 for 150
        // rows.
        for (PvBuffer* b : camera->stream_buffers)
            QCOMPARE(b->GetSize(), uint32_t(height * 2048));
    }

    void stream_buffer_count_data()
    {
        QTest::addColumn<int>("maximum");   // -1: the stream's default
        QTest::addColumn<int>("buffers");
        QTest::newRow("default maximum") << -1 << 64;
        QTest::newRow("maximum 10") << 10 << 10;
        QTest::newRow("maximum 0") << 0 << 0;
        // The library sizes the queue for the line rate; all of it is taken.
        QTest::newRow("maximum 240") << 240 << 240;
    }

    void stream_buffer_count()
    {
        QFETCH(int, maximum);
        QFETCH(int, buffers);
        // The maximum has to be set before the stream is opened. Starting from default faults
        // loses nothing here, since init() has just reset the network.
        if (maximum >= 0) {
            pvsim::Faults f;
            f.queued_buffer_maximum = uint32_t(maximum);
            pvsim::set_faults(pvsim::spectral_mac, f);
        }
        // Runs the bring-up steps one by one, without the feature configuration. Their order
        // matters: the stream needs the connected device, and the buffers are sized by the
        // device's payload.
        camera = new Camera;
        QCOMPARE(camera->enum_connect_camera(), 0);
        QCOMPARE(camera->open_stream(), 0);
        camera->create_stream_buffers();
        QCOMPARE(int(camera->stream_buffers.size()), buffers);
        for (PvBuffer* b : camera->stream_buffers) {
            QCOMPARE(b->GetPayloadType(), PvPayloadTypeImage);
            QCOMPARE(int64_t(b->GetSize()), camera->device->GetPayloadSize());
        }
        camera->free_stream_buffers();
        // Freeing has to empty the list too, so that no pointer to a freed buffer stays in it.
        QVERIFY(camera->stream_buffers.empty());
    }
};

QTEST_GUILESS_MAIN(TestSpectralFeatures)
#include "tst_spectral_features.moc"
