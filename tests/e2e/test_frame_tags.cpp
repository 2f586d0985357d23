// The hooks the simulated plant follows frames by: the tag each published
// frame carries, and the call per emitted valve map with its frame pair.

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"
#include "pipeline/valve_map.h"
#include "settings/plant.h"
#include "settings/parameter.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

void publish_tagged(FrameRing& ring, uint64_t first, uint64_t last, int64_t ns)
{
    std::memset(ring.fill_buffer(), int(first), ring.slot_bytes());
    if (last == first) {
        ring.tag_fill(first, ns, true);
    } else {
        ring.tag_fill(first, ns - 1, true);
        ring.tag_fill(last, ns, false);
    }
    ring.publish();
}

bool same_tag(const FrameTag& a, const FrameTag& b)
{
    return a.first_block == b.first_block && a.last_block == b.last_block && a.last_ns == b.last_ns;
}

struct Origins {
    std::mutex mutex;
    std::vector<ValveMapOrigin> seen;
    std::vector<std::vector<uint8_t>> maps_seen;
    std::vector<std::vector<uint8_t>> maps_signalled;

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return maps_signalled.size();
    }
};

}  // namespace

class TestFrameTags : public QObject {
    Q_OBJECT
private slots:
    void a_published_frame_carries_its_tag()
    {
        FrameRing ring(16, 2);
        publish_tagged(ring, 7, 9, 1000);
        // Untagged frames after it carry nothing of it.
        std::memset(ring.fill_buffer(), 1, ring.slot_bytes());
        ring.publish();
        PublishedFrame f;
        QVERIFY(ring.take(f));
        QVERIFY(same_tag(f.tag, {7, 9, 1000}));
        ring.release(f);
        QVERIFY(ring.take(f));
        QVERIFY(same_tag(f.tag, {}));
    }

    void a_dropped_frame_keeps_its_tag_and_counts_as_published()
    {
        FrameRing ring(16, 1);
        publish_tagged(ring, 1, 4, 10);
        publish_tagged(ring, 5, 8, 20);  // no slot free: the older frame is dropped
        QCOMPARE(ring.published_count(), uint64_t(2));
        QCOMPARE(ring.dropped_count(), uint64_t(1));
        PublishedFrame f;
        QVERIFY(ring.take(f));
        QVERIFY(f.dropped());
        QVERIFY(same_tag(f.tag, {1, 4, 10}));
        QVERIFY(ring.take(f));
        QVERIFY(!f.dropped());
        QVERIFY(same_tag(f.tag, {5, 8, 20}));
        ring.release(f);
    }

    void an_abandoned_fill_takes_its_tag_along()
    {
        FrameRing ring(16, 2);
        ring.fill_buffer();
        ring.tag_fill(3, 30, true);
        ring.abandon_fill();
        // The next frame starts without a first-of-frame tag of its own.
        ring.fill_buffer();
        ring.tag_fill(4, 40, false);
        ring.publish();
        PublishedFrame f;
        QVERIFY(ring.take(f));
        QVERIFY(same_tag(f.tag, {0, 4, 40}));
    }

    // Every map the exchange emits, classified or all-zero, reaches the hook
    // once, in order, with the frames of its pair, before it is signalled.
    void the_hook_sees_every_map_with_its_pair()
    {
        QTemporaryDir dir;
        const std::string d = dir.path().toStdString();
        plant.img_fifo = d + "/img.fifo";
        plant.rgb_fifo = d + "/rgb.fifo";
        plant.mask_fifo = d + "/mask.fifo";
        plant.mask_rgb_fifo = d + "/mask_rgb.fifo";
        file_threshold = 8;
        file_threshold_rgb = 8;
        file_padding = 0;
        SpectralFrames spectral(4, {0}, 1);
        FrameRing rgb(rgb_frame_bytes, 4);
        spectral_frames = &spectral;
        rgb_frames = &rgb;

        Origins origins;
        valve_map_hook = [&origins](const ValveMapOrigin& o) {
            std::lock_guard<std::mutex> lock(origins.mutex);
            origins.seen.push_back(o);
            origins.maps_seen.emplace_back(o.map, o.map + valve_map_bytes);
        };
        SendThread thread;
        // Taken on the exchange thread itself: what the hook saw must be the
        // map signalled right after it.
        QObject::connect(
            &thread, &SendThread::send_valve_data, &thread,
            [&origins](uint8_t* map) {
                std::lock_guard<std::mutex> lock(origins.mutex);
                origins.maps_signalled.emplace_back(map, map + valve_map_bytes);
            },
            Qt::DirectConnection);
        thread.start();
        QProcess classifier;
        classifier.setProcessChannelMode(QProcess::ForwardedChannels);
        classifier.start(CLASSIFIER_SIM, {"--img", QString::fromStdString(plant.img_fifo), "--rgb",
                                          QString::fromStdString(plant.rgb_fifo), "--mask",
                                          QString::fromStdString(plant.mask_fifo), "--mask-rgb",
                                          QString::fromStdString(plant.mask_rgb_fifo), "--bands", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(thread.classifier_connected(), 10000);

        // Place 0 with its spectral frame dropped, its one slot having gone
        // to the fresher frame of place 1 (a spectral frame waits for its RGB
        // partner in the ring): an all-zero map; place 1 classified (the RGB
        // frame's red bytes of 201 fire valves).
        publish_tagged(spectral.ring(), 11, 14, 4000);
        publish_tagged(spectral.ring(), 15, 18, 6000);
        publish_tagged(rgb, 200, 200, 5000);
        publish_tagged(rgb, 201, 201, 7000);
        ready_to_send.release(2);
        ready_to_send_rgb.release(2);
        QTRY_COMPARE_WITH_TIMEOUT(origins.count(), size_t(2), 20000);

        thread.stop_and_wait();
        valve_map_hook = nullptr;
        classifier.kill();
        classifier.waitForFinished(5000);
        spectral_frames = nullptr;
        rgb_frames = nullptr;

        std::lock_guard<std::mutex> lock(origins.mutex);
        QCOMPARE(origins.seen.size(), size_t(2));
        for (size_t k = 0; k < 2; ++k) {
            const ValveMapOrigin& o = origins.seen[k];
            QCOMPARE(o.index, uint64_t(k));
            QCOMPARE(origins.maps_seen[k], origins.maps_signalled[k]);
        }
        QVERIFY(!origins.seen[0].classified);
        QVERIFY(origins.seen[0].spectral.dropped());
        QVERIFY(same_tag(origins.seen[0].spectral.tag, {11, 14, 4000}));
        QCOMPARE(origins.seen[0].place, int64_t(0));
        QCOMPARE(origins.seen[1].place, int64_t(1));
        QVERIFY(std::all_of(origins.maps_seen[0].begin(), origins.maps_seen[0].end(), [](uint8_t b) { return b == 0; }));
        QVERIFY(origins.seen[1].classified);
        QVERIFY(same_tag(origins.seen[1].spectral.tag, {15, 18, 6000}));
        QVERIFY(same_tag(origins.seen[1].rgb.tag, {201, 201, 7000}));
        QVERIFY(std::any_of(origins.maps_seen[1].begin(), origins.maps_seen[1].end(), [](uint8_t b) { return b != 0; }));
    }
};

QTEST_GUILESS_MAIN(TestFrameTags)
#include "test_frame_tags.moc"
