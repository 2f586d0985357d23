// The exchange archives every classified pair: the selected-band frame it
// sent and the spectral mask it received, after the pair's valve map.
#include "archive_files.h"

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/save_buf.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"
#include "settings/plant.h"
#include "settings/parameter.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Stands in for the program's globals around one exchange thread: it owns the frame rings and the
// archive, points the globals at them and gives the FIFOs paths in a temporary directory. The
// archive and the rings are declared before the thread, so they are built earlier and destroyed
// later than it.
struct ArchivedExchange {
    explicit ArchivedExchange(int bands) : valid(bands, 0), archive(bands)
    {
        const std::string d = dir.path().toStdString();
        plant.img_fifo = d + "/img.fifo";
        plant.rgb_fifo = d + "/rgb.fifo";
        plant.mask_fifo = d + "/mask.fifo";
        plant.mask_rgb_fifo = d + "/mask_rgb.fifo";
        // Both semaphores are process-wide. A permit left by an earlier test would announce a
        // frame that these new rings never received.
        ready_to_send.tryAcquire(ready_to_send.available());
        ready_to_send_rgb.tryAcquire(ready_to_send_rgb.available());
        spectral = std::make_unique<SpectralFrames>(16, valid, spectral_frame_slots);
        rgb = std::make_unique<FrameRing>(rgb_frame_bytes, rgb_frame_slots);
        spectral_frames = spectral.get();
        rgb_frames = rgb.get();
        save_buf_queue = &archive;
        file_threshold = 8;
        file_threshold_rgb = 8;
        file_padding = 0;
        // On the exchange thread, as the map leaves: how many frames the
        // archive has taken by then.
        QObject::connect(&thread, &SendThread::send_valve_data, [this](uint8_t*) {
            // The connection has no context object, so Qt calls this directly on the emitting
            // thread. The lock guards the vector against the test thread reading it in
            // counts_at_maps.
            std::lock_guard<std::mutex> lock(mutex);
            enqueued_at_map.push_back(archive.enqueued());
        });
    }
    ~ArchivedExchange()
    {
        // The thread has to stop before anything else is taken down, since it uses the FIFOs, the
        // rings and the archive through the globals cleared below.
        thread.stop_and_wait();
        if (classifier) {
            classifier->kill();
            classifier->waitForFinished(5000);
        }
        spectral_frames = nullptr;
        rgb_frames = nullptr;
        save_buf_queue = nullptr;
    }
    // The tests start the exchange thread before calling this, and the wait ends when that thread
    // reports the connection. After 10 seconds without one the result is false.
    bool start_classifier()
    {
        classifier = std::make_unique<QProcess>();
        classifier->setProcessChannelMode(QProcess::ForwardedChannels);
        classifier->start(CLASSIFIER_SIM, {"--img", QString::fromStdString(plant.img_fifo), "--rgb",
                                           QString::fromStdString(plant.rgb_fifo), "--mask",
                                           QString::fromStdString(plant.mask_fifo), "--mask-rgb",
                                           QString::fromStdString(plant.mask_rgb_fifo), "--bands",
                                           QString::number(valid.size())});
        QElapsedTimer t;
        t.start();
        while (!thread.classifier_connected() && t.elapsed() < 10000)
            QTest::qWait(5);
        return thread.classifier_connected();
    }
    // Fills a whole spectral frame with one value and pairs it with an all-zero RGB frame. Each
    // semaphore is released only after its ring has published, so a permit never runs ahead of its
    // frame.
    void publish_pair(float reflectance)
    {
        float* f = reinterpret_cast<float*>(spectral->ring().fill_buffer());
        std::fill(f, f + spectral->frame_bytes() / sizeof(float), reflectance);
        spectral->ring().publish();
        ready_to_send.release();
        std::memset(rgb->fill_buffer(), 0, rgb_frame_bytes);
        rgb->publish();
        ready_to_send_rgb.release();
    }
    // Waits until n maps have left or 20 seconds have passed, then returns a copy of the counts. A
    // timeout gives a shorter list, which the caller's comparison reports.
    std::vector<uint64_t> counts_at_maps(size_t n)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            {
                // The lock is dropped before each wait, otherwise the exchange thread could not
                // add its count while this one sleeps.
                std::lock_guard<std::mutex> lock(mutex);
                if (enqueued_at_map.size() >= n || t.elapsed() > 20000)
                    return enqueued_at_map;
            }
            QTest::qWait(10);
        }
    }

    QTemporaryDir dir;
    std::vector<int> valid;
    SaveBuf archive;
    std::unique_ptr<SpectralFrames> spectral;
    std::unique_ptr<FrameRing> rgb;
    SendThread thread;
    std::unique_ptr<QProcess> classifier;
    std::mutex mutex;
    std::vector<uint64_t> enqueued_at_map;
};

bool all_floats(const QByteArray& bytes, float value)
{
    const float* f = reinterpret_cast<const float*>(bytes.constData());
    // The empty case is tested separately because all_of is true for an empty range, so a missing
    // file would pass.
    return !bytes.isEmpty() && std::all_of(f, f + bytes.size() / 4, [value](float v) { return v == value; });
}

}  // namespace

class TestExchangeArchive : public QObject {
    Q_OBJECT
private slots:
    void last_two_classified_pairs_are_archived()
    {
        ArchivedExchange x(2);
        x.thread.start();
        QVERIFY(x.start_classifier());
        // Threshold 8: reflectance above 0.5 is marked in the spectral mask.
        for (float r : {0.9f, 0.1f, 0.7f})
            x.publish_pair(r);
        // Each count is taken as the map leaves, so it covers earlier pairs only: 0 at the first
        // map, 1 at the second, 2 at the third. A count of 1 at the first map would mean that
        // archiving came before the valve map.
        QCOMPARE(x.counts_at_maps(3), (std::vector<uint64_t>{0, 1, 2}));
        // The third pair is archived after its map, so seeing three maps does not yet mean three
        // frames.
        QTRY_COMPARE_WITH_TIMEOUT(x.archive.enqueued(), uint64_t(3), 20000);

        WorkDir work;
        StdoutCapture out;
        QCOMPARE(x.archive.save(), 0);
        const QStringList files = archive_files(work.path());
        QCOMPARE(files.size(), 4);
        // The first 14 characters are the time stamp, shared by all four files of one save.
        const QString t = files[0].left(14);
        // Slot 0 holds the third pair, slot 1 the second.
        QVERIFY(all_floats(work.read(t + "buf0.raw"), 0.7f));
        QVERIFY(all_floats(work.read(t + "buf1.raw"), 0.1f));
        const QByteArray marked = work.read(t + "mask0"), clear = work.read(t + "mask1");
        QCOMPARE(marked.size(), 1048576);
        // At 0.7 the third pair is above the 0.5 limit, so every byte of its mask is non-zero. The
        // second, at 0.1, stays below and its mask is all zero.
        QVERIFY(std::none_of(marked.begin(), marked.end(), [](char b) { return b == 0; }));
        QCOMPARE(clear, QByteArray(1048576, '\0'));
    }

    void unclassified_pairs_are_not_archived()
    {
        ArchivedExchange x(1);
        StdoutCapture out;
        x.thread.start();
        x.publish_pair(0.9f);
        x.publish_pair(0.9f);
        // Without a classifier both maps must still go out. Waiting for them first shows that the
        // pairs were handled, so the zero below is not just a matter of checking too early.
        QCOMPARE(x.counts_at_maps(2).size(), size_t(2));
        QCOMPARE(x.archive.enqueued(), uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(TestExchangeArchive)
#include "test_exchange_archive.moc"
