#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/shared_frames.h"
#include "pipeline/spectral_frames.h"
#include "settings/plant.h"
#include "settings/parameter.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The exchange under test: through the pipes, or (SORTER_TEST_EXCHANGE=shared,
// the suite's second run) with the frames in shared memory, which the
// classifier asks for.
static bool shared_exchange()
{
    return qgetenv("SORTER_TEST_EXCHANGE") == "shared";
}

// One exchange on the simulated plant: the real classifier process over real
// named pipes in a directory of its own, frames published as the capture
// threads publish them.
struct Exchange {
    explicit Exchange(std::vector<int> bands, int height = 16) : valid(std::move(bands))
    {
        const std::string d = dir.path().toStdString();
        plant.img_fifo = d + "/img.fifo";
        plant.rgb_fifo = d + "/rgb.fifo";
        plant.mask_fifo = d + "/mask.fifo";
        plant.mask_rgb_fifo = d + "/mask_rgb.fifo";
        ready_to_send.tryAcquire(ready_to_send.available());
        ready_to_send_rgb.tryAcquire(ready_to_send_rgb.available());
        shared_frames_dir = shared_exchange() ? "/dev/shm" : "";
        spectral = std::make_unique<SpectralFrames>(height, valid, spectral_frame_slots);
        rgb = std::make_unique<FrameRing>(rgb_frame_bytes, rgb_frame_slots);
        spectral_frames = spectral.get();
        rgb_frames = rgb.get();
        file_threshold = 8;
        file_threshold_rgb = 8;
        file_padding = 0;
        // A pair in flight is not given up for the pairs the test published
        // behind it, however slowly an instrumented classifier answers;
        // the tests of giving up set their own limit.
        thread.late_after_pairs = rgb_frame_slots - 1;
        QObject::connect(&thread, &SendThread::send_valve_data, &context, [this](uint8_t* map) {
            std::lock_guard<std::mutex> lock(mutex);
            maps.emplace_back(map, map + 32768);
        });
    }
    ~Exchange()
    {
        thread.stop_and_wait();
        for (auto& c : classifiers) {
            c->kill();
            c->waitForFinished(5000);
        }
        spectral_frames = nullptr;
        rgb_frames = nullptr;
        shared_frames_dir.clear();
    }

    QProcess* start_classifier(QStringList extra = {}, bool wait_ready = true)
    {
        auto process = std::make_unique<QProcess>();
        QStringList args{"--img", QString::fromStdString(plant.img_fifo), "--rgb", QString::fromStdString(plant.rgb_fifo),
                         "--mask", QString::fromStdString(plant.mask_fifo), "--mask-rgb",
                         QString::fromStdString(plant.mask_rgb_fifo), "--bands", QString::number(valid.size()),
                         "--log", log_path()};
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        if (shared_exchange())
            args << "--shared-frames";
        process->start(CLASSIFIER_SIM, args + extra);
        process->waitForStarted(5000);
        classifiers.push_back(std::move(process));
        QElapsedTimer t;
        t.start();
        while (wait_ready && !thread.classifier_connected() && t.elapsed() < 10000)
            QTest::qWait(5);
        return classifiers.back().get();
    }
    QString log_path() const { return dir.path() + "/classifier.log"; }
    QStringList log() const
    {
        QFile f(log_path());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    PublishedFrame publish_spectral(float value)
    {
        float* f = reinterpret_cast<float*>(spectral->ring().fill_buffer());
        std::fill(f, f + spectral->frame_bytes() / sizeof(float), value);
        PublishedFrame frame = spectral->ring().publish();
        ready_to_send.release();
        return frame;
    }
    PublishedFrame publish_rgb(uint8_t value)
    {
        std::memset(rgb->fill_buffer(), value, rgb_frame_bytes);
        PublishedFrame frame = rgb->publish();
        ready_to_send_rgb.release();
        return frame;
    }
    void publish_pair(float spectral_value, uint8_t rgb_value)
    {
        publish_spectral(spectral_value);
        publish_rgb(rgb_value);
    }
    void publish_spectral_floats(const std::vector<float>& values)
    {
        std::memcpy(spectral->ring().fill_buffer(), values.data(), spectral->frame_bytes());
        spectral->ring().publish();
        ready_to_send.release();
    }
    void publish_rgb_bytes(const std::vector<uint8_t>& bytes)
    {
        std::memcpy(rgb->fill_buffer(), bytes.data(), rgb_frame_bytes);
        rgb->publish();
        ready_to_send_rgb.release();
    }
    // Spectral lines as the capture thread hands them over, at their places
    // from the run's start; every sample `raw`, so with the neutral
    // references the frame holds raw / 4095.
    void feed_lines(int64_t first, int count, uint16_t raw)
    {
        std::vector<uint16_t> line(size_t(spectral->height()) * line_samples, raw);
        for (int64_t i = first; i < first + count; ++i)
            if (spectral->place_line(i))
                spectral->process_line(reinterpret_cast<const uint8_t*>(line.data()), 0, 0, 0,
                                       [] { ready_to_send.release(); });
    }
    // The first lines of the frame at `place`, until the exchange sends them on.
    bool begin_streamed_frame(int64_t place, uint16_t raw)
    {
        feed_lines(place * frame_lines, streamed_first_lines, raw);
        return QTest::qWaitFor([&] { return thread.streaming(); }, 10000);
    }
    bool stream_frame(int64_t place, uint16_t raw)
    {
        if (!begin_streamed_frame(place, raw))
            return false;
        feed_lines(place * frame_lines + streamed_first_lines, frame_lines - streamed_first_lines, raw);
        return true;
    }
    static constexpr int streamed_first_lines = 16;
    PublishedFrame publish_rgb_at(int64_t place, uint8_t value)
    {
        rgb->place_fill(place, false);
        return publish_rgb(value);
    }
    size_t map_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return maps.size();
    }
    std::vector<uint8_t> map(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return maps.at(i);
    }
    bool wait_maps(size_t n, int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (map_count() < n && t.elapsed() < ms)
            QTest::qWait(10);
        return map_count() >= n;
    }

    QTemporaryDir dir;
    std::vector<int> valid;
    std::unique_ptr<SpectralFrames> spectral;
    std::unique_ptr<FrameRing> rgb;
    SendThread thread;
    QObject context;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> maps;
    std::vector<std::unique_ptr<QProcess>> classifiers;
};

static bool all_bytes(const std::vector<uint8_t>& map, uint8_t value)
{
    return std::all_of(map.begin(), map.end(), [value](uint8_t b) { return b == value; });
}

static int count_lines(const QStringList& lines, const QString& prefix)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// Every map the exchange emits, with the frames it came from and the value
// each frame holds, read while the map is reported (its slots are held then).
struct MapsSeen {
    struct Seen {
        PublishedFrame spectral;
        PublishedFrame rgb;
        double spectral_value = -1;
        double rgb_value = -1;
        bool classified = false;
    };
    MapsSeen()
    {
        valve_map_hook = [this](const ValveMapOrigin& o) {
            Seen s{o.spectral, o.rgb, -1, -1, o.classified};
            if (o.spectral.data) {
                float f;
                std::memcpy(&f, o.spectral.data, sizeof f);
                s.spectral_value = f;
            }
            if (o.rgb.data)
                s.rgb_value = o.rgb.data[0];
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(s);
        };
    }
    ~MapsSeen() { valve_map_hook = nullptr; }
    std::vector<Seen> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    std::mutex mutex;
    std::vector<Seen> seen;
};

// The frames a test published on one camera, in order, with their values.
struct Published {
    char name;
    std::vector<PublishedFrame> frames;
    std::vector<double> values;
    void add(const PublishedFrame& frame, double value)
    {
        frames.push_back(frame);
        values.push_back(value);
    }
    // "s2": the third frame published, the same fill of the same run,
    // holding what it was filled with.
    QString label(const PublishedFrame& f, double value) const
    {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].fill == f.fill && frames[i].run == f.run)
                return QString("%1%2").arg(name).arg(i) +
                       (values[i] == value ? QString() : QString("(holding %1)").arg(value));
        }
        return QString("%1?(fill %2 run %3)").arg(name).arg(f.fill).arg(f.run);
    }
};

class TestSendThread : public QObject {
    Q_OBJECT
private slots:
    void thresholds_then_pairs_in_order()
    {
        Exchange x({0, 1});
        file_threshold = 16;
        file_threshold_rgb = 5;
        StdoutCapture out;
        x.thread.start();
        x.start_classifier();
        // Three RGB frames before the first spectral frame: they pair in order.
        for (uint8_t v : {11, 12, 13})
            x.publish_rgb(v);
        for (float v : {0.25f, 0.5f, 0.75f})
            x.publish_spectral(v);
        QVERIFY(x.wait_maps(3));
        QStringList log = x.log();
        QCOMPARE(log.mid(0, 6), (QStringList{"connected", "threshold spectral 16", "threshold rgb 5",
                                            "pair 0 spectral 0.25 rgb 11", "pair 1 spectral 0.5 rgb 12",
                                            "pair 2 spectral 0.75 rgb 13"}));
        QVERIFY(out.lines().contains(">>> spec threshold 16 send to python"));
        QVERIFY(out.lines().contains(">>> rgb threshold 5 send to python"));
        QCOMPARE(x.thread.zero_maps(), uint64_t(0));
    }

    void masks_become_valve_maps_data()
    {
        QTest::addColumn<int>("pieces");
        QTest::newRow("mask in one write") << 1;
        QTest::newRow("mask in pieces") << 9;
    }
    void masks_become_valve_maps()
    {
        QFETCH(int, pieces);
        Exchange x({3});
        x.thread.start();
        x.start_classifier({"--pieces", QString::number(pieces)});
        // Threshold 8: spectral reflectance above 0.5 and red bytes from 128
        // are foreign matter.
        x.publish_pair(0.9f, 0);
        x.publish_pair(0.1f, 0);
        x.publish_pair(0.1f, 200);
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0x00));
        QVERIFY(all_bytes(x.map(2), 0xFF));
    }

    // The spectral frame of the next place goes down its pipe while it is
    // filled, and pairs as the whole frame it becomes.
    void a_frame_sent_while_filled_pairs_whole()
    {
        if (shared_exchange())
            QSKIP("shared frames: a machine that offers them sends no frame ahead");
        Exchange x({0, 1});
        x.thread.start();
        x.start_classifier();
        x.publish_rgb_at(0, 0);
        QVERIFY(x.stream_frame(0, 4095));
        QVERIFY(x.wait_maps(1));
        x.publish_rgb_at(1, 200);
        QVERIFY(x.stream_frame(1, 0));
        QVERIFY(x.wait_maps(2));
        // Reflectance 1 marks every valve through the spectral mask, red 200
        // through the RGB mask.
        QCOMPARE(x.log().filter("pair "), (QStringList{"pair 0 spectral 1 rgb 0", "pair 1 spectral 0 rgb 200"}));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0xFF));
        QCOMPARE(x.thread.frames_streamed(), uint64_t(2));
        QCOMPARE(x.thread.zero_maps(), uint64_t(0));
        QCOMPARE(x.thread.streams_given_up(), uint64_t(0));
    }

    // A place whose spectral frame was being sent while filled, and then
    // gets no pair: the frame is finished with zeros beside a zero RGB frame,
    // the classifier's answer to it is dropped, the place has its zero map,
    // and the next pair goes whole and in step.
    void a_frame_sent_while_filled_and_given_up_data()
    {
        QTest::addColumn<bool>("camera_loses_it");
        QTest::addColumn<QString>("cause");
        QTest::newRow("the spectral camera loses the frame mid-stream") << true << "the spectral camera lost its frame";
        QTest::newRow("the place has its zero map mid-stream") << false << "both cameras lost their frames";
    }
    void a_frame_sent_while_filled_and_given_up()
    {
        QFETCH(bool, camera_loses_it);
        QFETCH(QString, cause);
        if (shared_exchange())
            QSKIP("shared frames: a machine that offers them sends no frame ahead");
        Exchange x({0, 1});
        x.thread.start();
        x.start_classifier();
        x.publish_rgb_at(0, 0);
        QVERIFY(x.stream_frame(0, 4095));
        QVERIFY(x.wait_maps(1));

        // Place 1: its first lines, all marking, go down the pipe.
        QVERIFY(x.begin_streamed_frame(1, 4095));
        if (camera_loses_it) {
            // Too many lines lost: the fill is given up, the place lost. Its
            // RGB frame would mark every valve, were it ever classified.
            x.spectral->note_lost_line(frame_lines + Exchange::streamed_first_lines + SpectralFrames::max_lost_lines);
            x.publish_rgb_at(1, 200);
        } else {
            // The RGB camera goes on past place 1 without a frame for it, as
            // far as a partner is waited for.
            for (int64_t place = 2; place <= 4; ++place)
                x.publish_rgb_at(place, place == 2 ? 200 : 0);
        }
        // Its zero map comes while the spectral camera is still on the place.
        QVERIFY(x.wait_maps(2));
        QVERIFY(all_bytes(x.map(1), 0x00));
        QCOMPARE(QString::fromStdString(x.thread.last_zero_cause()), cause);
        QVERIFY(QTest::qWaitFor([&] { return x.thread.pairs_discarded() == 1; }, 10000));
        QVERIFY(!x.thread.streaming());
        // The rest of the place's lines, if the camera still sends them, come too late.
        if (!camera_loses_it)
            x.feed_lines(frame_lines + Exchange::streamed_first_lines, frame_lines - Exchange::streamed_first_lines,
                         4095);
        else
            x.publish_rgb_at(2, 200);

        QVERIFY(x.stream_frame(2, 0));
        QVERIFY(x.wait_maps(3));
        QTest::qWait(100);
        QCOMPARE(x.map_count(), size_t(3));
        // The classifier answered the finished frame beside zeros, not beside
        // any RGB frame, and the next pair as it was.
        QCOMPARE(x.log().filter("pair "), (QStringList{"pair 0 spectral 1 rgb 0", "pair 1 spectral 1 rgb 0",
                                                      "pair 2 spectral 0 rgb 200"}));
        QVERIFY(all_bytes(x.map(1), 0x00));
        QVERIFY(all_bytes(x.map(2), 0xFF));
        QCOMPARE(x.thread.zero_maps(), uint64_t(1));
        QCOMPARE(x.thread.streams_given_up(), uint64_t(1));
        QCOMPARE(x.thread.pairs_discarded(), uint64_t(1));
        QCOMPARE(x.thread.frames_streamed(), uint64_t(2));
    }

    // A stop where the spectral camera completed one frame more than the RGB
    // camera: the lone frame never reaches the classifier, and after the
    // next start the first pair is two frames of the new run.
    void a_new_run_pairs_both_cameras_afresh()
    {
        Exchange x({0});
        x.thread.start();
        x.start_classifier();
        x.publish_pair(0.25f, 1);
        QVERIFY(x.wait_maps(1));
        x.publish_spectral(0.5f);  // left unpaired when the run stops
        QTest::qWait(200);
        begin_frame_run();
        x.publish_rgb(2);
        x.publish_spectral(0.75f);
        QVERIFY(x.wait_maps(2));
        QTest::qWait(200);
        QCOMPARE(x.map_count(), size_t(2));
        QStringList pairs = x.log().filter("pair ");
        QCOMPARE(pairs, (QStringList{"pair 0 spectral 0.25 rgb 1", "pair 1 spectral 0.75 rgb 2"}));
    }

    // A stop cuts a spectral frame short: nothing of it reaches the
    // classifier, and the next run pairs afresh.
    void frame_cut_short_by_a_stop_gives_no_map()
    {
        Exchange x({0, 1});
        x.thread.start();
        x.start_classifier();
        x.publish_pair(0.25f, 1);
        QVERIFY(x.wait_maps(1));
        FrameRing& ring = x.spectral->ring();
        float* f = reinterpret_cast<float*>(ring.fill_buffer());
        const size_t half = x.spectral->frame_bytes() / 2;
        std::fill(f, f + half / sizeof(float), 0.5f);
        QTest::qWait(300);
        ring.abandon_fill();
        ring.close_run();
        x.rgb->close_run();
        begin_frame_run();
        x.publish_pair(0.75f, 2);
        QVERIFY(x.wait_maps(2));
        QTest::qWait(200);
        QCOMPARE(x.map_count(), size_t(2));
        QCOMPARE(x.log().filter("pair "), (QStringList{"pair 0 spectral 0.25 rgb 1", "pair 1 spectral 0.75 rgb 2"}));
        QCOMPARE(x.thread.zero_maps(), uint64_t(0));
    }

    // A stop after a spectral frame and before its RGB frame: the lone frame
    // is never sent, and a threshold sent while the machine stands still
    // reaches the classifier at once.
    void stop_between_the_frames_of_a_pair_frees_the_pipes()
    {
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        x.start_classifier();
        x.publish_spectral(0.5f);
        QTest::qWait(200);
        x.spectral->ring().close_run();
        x.rgb->close_run();
        x.thread.send_thresholds(3, 4);
        QTRY_VERIFY_WITH_TIMEOUT(x.log().contains("threshold rgb 4"), 10000);
        QCOMPARE(x.map_count(), size_t(0));
        QVERIFY(x.log().filter("pair ").isEmpty());
    }

    void empty_band_list_still_reads_masks()
    {
        Exchange x({});
        x.thread.start();
        x.start_classifier();
        x.publish_pair(0, 255);
        QVERIFY(x.wait_maps(1));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QCOMPARE(x.thread.zero_maps(), uint64_t(0));
    }

    void dumps_selected_bands_and_rgb()
    {
        WorkDir work;
        StdoutCapture out;
        Exchange x({10, 10}, 16);
        x.thread.save_enabled = true;
        x.thread.start();
        x.start_classifier();
        // A real line through the line processing: band k holds 100 * k.
        std::vector<uint16_t> line(16 * 1024);
        for (int band = 0; band < 16; ++band)
            std::fill(line.begin() + band * 1024, line.begin() + (band + 1) * 1024, uint16_t(100 * band));
        for (int l = 0; l < 256; ++l)
            x.spectral->process_line(reinterpret_cast<uint8_t*>(line.data()), 0, 1, 2);
        ready_to_send.release();
        x.publish_rgb(7);
        QVERIFY(x.wait_maps(1));
        QTRY_VERIFY(out.lines().contains("save img success!"));
        QByteArray spec = work.read("saved_img/spec0");
        QCOMPARE(spec.size(), 2 * 1048576);
        QCOMPARE(work.read("saved_img/rgb0").size(), 12582912);
        // Neutral references: reflectance = raw / 4095, band 10 in both rows.
        const float* f = reinterpret_cast<const float*>(spec.constData());
        const float expected = 1000.0f / (4095.0f + 1e-8f);
        QCOMPARE(f[0], expected);
        QCOMPARE(f[1024], expected);
        QCOMPARE(f[2 * 1024 * 255 + 1023], expected);
    }

    void classifier_killed_mid_frame_and_restarted()
    {
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        QProcess* first = x.start_classifier({"--die-after-pairs", "1"});
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(1));
        x.publish_pair(0.9f, 0);
        QVERIFY(first->waitForFinished(10000));
        QVERIFY(x.wait_maps(2));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0x00));  // the pair whose exchange failed fires nothing
        QVERIFY(!out.lines().filter(QRegularExpression("^\\*\\*\\* classifier link lost")).isEmpty());

        x.start_classifier();
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(2), 0xFF));
        QCOMPARE(out.lines().filter(">>> spec threshold 8 send to python").size(), 2);
    }

    // The next classifier starts while the one that died mid-frame still
    // holds its spectral end: it must see a stream that starts afresh, not
    // the rest of the frame the first one left in the pipe.
    void next_classifier_never_reads_what_a_dead_one_left()
    {
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        QProcess* first = x.start_classifier({"--die-after-pairs", "1", "--die-slowly-ms", "1500"});
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(1));
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(2));
        QCOMPARE(first->state(), QProcess::Running);  // still dying
        x.start_classifier();
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0x00));
        QVERIFY(all_bytes(x.map(2), 0xFF));
        const QStringList log = x.log();
        QCOMPARE(log.mid(log.lastIndexOf("connected")),
                 (QStringList{"connected", "threshold spectral 8", "threshold rgb 8", "pair 0 spectral 0.9 rgb 0"}));
    }

    // Another reader opens a frame pipe between pairs and lets go 50 ms
    // later (an admin's cat) while the classifier keeps its ends: the link
    // is lost, said once, and resumes with the same classifier, thresholds
    // first, for the next pair.
    void a_reader_that_comes_and_goes_leaves_the_classifier_linked_data()
    {
        QTest::addColumn<bool>("spectral_pipe");
        QTest::addColumn<int>("hold_ms");
        QTest::newRow("spectral pipe") << true << 50;
        QTest::newRow("RGB pipe") << false << 50;
        // Held long enough to be said.
        QTest::newRow("spectral pipe, held") << true << 3000;
    }
    void a_reader_that_comes_and_goes_leaves_the_classifier_linked()
    {
        QFETCH(bool, spectral_pipe);
        QFETCH(int, hold_ms);
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        QProcess* classifier = x.start_classifier();
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(1));
        QVERIFY(all_bytes(x.map(0), 0xFF));

        const std::string& path = spectral_pipe ? plant.img_fifo : plant.rgb_fifo;
        const int stranger = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(stranger >= 0);
        QTRY_VERIFY(!x.thread.classifier_connected());
        QTest::qWait(hold_ms);
        ::close(stranger);
        QTRY_VERIFY_WITH_TIMEOUT(x.thread.classifier_connected(), 10000);

        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(2));
        QVERIFY(all_bytes(x.map(1), 0xFF));
        QCOMPARE(classifier->state(), QProcess::Running);
        QCOMPARE(out.lines().filter(QRegularExpression("^\\*\\*\\* classifier link lost")).size(), 1);
        QCOMPARE(out.lines().filter(">>> spec threshold 8 send to python").size(), 2);
        const QStringList held = out.lines().filter(QRegularExpression("^\\*\\*\\* another reader holds .*: no frame goes "
                                                                       "to the classifier until it lets go \\*\\*\\*$"));
        QCOMPARE(held.size(), hold_ms > 2000 ? 1 : 0);
        if (!held.isEmpty())
            QVERIFY(held[0].contains(QString::fromStdString(path)));
        const QStringList log = x.log();
        QCOMPARE(log.count("connected"), 1);
        QCOMPARE(log.mid(log.indexOf("pair 0 spectral 0.9 rgb 0") + 1),
                 (QStringList{"threshold spectral 8", "threshold rgb 8", "pair 1 spectral 0.9 rgb 0"}));
    }

    // The same for a classifier that dies in the middle of an RGB frame,
    // at once or letting go of its spectral end first: the next one's first
    // RGB frame is whole, from its first byte, right behind its threshold.
    void next_classifier_never_reads_the_rgb_a_dead_one_left_data()
    {
        QTest::addColumn<QStringList>("dying");
        QTest::newRow("both ends at once") << QStringList{"--die-mid-rgb", "1"};
        QTest::newRow("RGB end last") << QStringList{"--die-mid-rgb", "1", "--die-slowly-ms", "1500"};
    }
    void next_classifier_never_reads_the_rgb_a_dead_one_left()
    {
        QFETCH(QStringList, dying);
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        QProcess* first = x.start_classifier(dying);
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(1));
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(2));
        QTRY_VERIFY_WITH_TIMEOUT(x.log().contains("dying mid rgb"), 10000);
        if (dying.contains("--die-slowly-ms"))
            QCOMPARE(first->state(), QProcess::Running);  // still holds its RGB end
        else
            QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 10000);
        x.start_classifier();
        // A frame that tells its first byte from the rest (and from the
        // frame left behind, all 0).
        std::vector<uint8_t> rgb(rgb_frame_bytes, 3);
        rgb[0] = 42;
        x.publish_spectral(0.9f);
        x.publish_rgb_bytes(rgb);
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0x00));
        QVERIFY(all_bytes(x.map(2), 0xFF));
        const QStringList log = x.log();
        QCOMPARE(log.mid(log.lastIndexOf("connected")),
                 (QStringList{"connected", "threshold spectral 8", "threshold rgb 8", "pair 0 spectral 0.9 rgb 42"}));
    }

    // A classifier that reads its spectral threshold at once and its RGB
    // one late: no frame byte follows the RGB threshold until it is read,
    // the pairs meanwhile get zero maps, and its first pair is classified
    // with both thresholds.
    void rgb_threshold_read_late_holds_every_frame_back()
    {
        Exchange x({0});
        StdoutCapture out;
        file_threshold_rgb = 5;
        x.thread.start();
        x.start_classifier({"--late-rgb-threshold-ms", "1500"}, false);
        // The spectral threshold read, the RGB one not yet.
        QTRY_VERIFY_WITH_TIMEOUT(x.log().contains("threshold spectral 8"), 10000);
        QVERIFY(!x.thread.classifier_connected());
        for (int i = 0; i < 3; ++i)
            x.publish_pair(0.9f, 11);
        QVERIFY(x.wait_maps(3));
        QTRY_VERIFY_WITH_TIMEOUT(x.thread.classifier_connected(), 10000);
        x.publish_pair(0.9f, 12);
        QVERIFY(x.wait_maps(4));
        for (size_t i = 0; i < 3; ++i)
            QVERIFY(all_bytes(x.map(i), 0x00));
        QVERIFY(all_bytes(x.map(3), 0xFF));
        QCOMPARE(x.log(), (QStringList{"connected", "threshold spectral 8", "rgb threshold read late: queued img 0 rgb 1",
                                       "threshold rgb 5", "pair 0 spectral 0.9 rgb 12"}));
        QVERIFY(!out.lines().filter("(the classifier has not read its thresholds yet)").isEmpty());
    }

    void pairs_without_classifier_give_zero_maps_in_order()
    {
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        for (int i = 0; i < 3; ++i) {
            x.publish_pair(0.9f, 255);
        }
        QVERIFY(x.wait_maps(3));
        for (size_t i = 0; i < 3; ++i)
            QVERIFY(all_bytes(x.map(i), 0));
        // At most one report a second.
        QCOMPARE(out.lines().filter(QRegularExpression("^\\*\\*\\* .* not classified")).size(), 1);
    }

    // Full masks, all marked, then one cut short: what did not arrive fires
    // nothing, whatever the mask buffers held before.
    void short_mask_fires_nothing_where_missing()
    {
        if (shared_exchange())
            QSKIP("shared frames: the classifier's note tells its masks whole, none is cut short");
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        x.start_classifier({"--short-mask", "524288", "--short-mask-after", "3"});
        for (int i = 0; i < 4; ++i) {
            x.publish_pair(0.9f, 0);
        }
        QVERIFY(x.wait_maps(4));
        for (size_t i = 0; i < 3; ++i)
            QVERIFY(all_bytes(x.map(i), 0xFF));
        std::vector<uint8_t> map = x.map(3);
        // The first 512 mask rows arrived (marked), the rest was filled with 0.
        QVERIFY(std::all_of(map.begin(), map.begin() + 16384, [](uint8_t b) { return b == 0xFF; }));
        QVERIFY(std::all_of(map.begin() + 16384, map.end(), [](uint8_t b) { return b == 0; }));
        QCOMPARE(out.lines().count("*** spectral mask cut short: 524288 of 1048576 bytes, the rest fires no valve ***"),
                 1);
    }

    // Gone halfway through a mask: its pipes in error, not a short mask. No
    // map from the half that came; the pair fires nothing.
    // A classifier that dies in the middle of a mask: what it wrote is kept
    // (the rest fires nothing) and the link is made anew, whichever of its
    // ends the dying process lets go of first.
    void classifier_gone_mid_mask_keeps_what_came_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("frame ends first") << QStringList{"--die-mid-mask", "2"};
        QTest::newRow("mask end first") << QStringList{"--die-mid-mask", "2", "--die-slowly-ms", "300"};
    }
    void classifier_gone_mid_mask_keeps_what_came()
    {
        QFETCH(QStringList, options);
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        QProcess* first = x.start_classifier(options);
        for (int i = 0; i < 3; ++i)
            x.publish_pair(0.9f, 0);
        QVERIFY(first->waitForFinished(10000));
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0xFF));
        const std::vector<uint8_t> m = x.map(2);
        if (shared_exchange()) {
            // No note came: nothing of the mask file is read, the pair fires nothing.
            QVERIFY(all_bytes(m, 0x00));
            QVERIFY(!out.lines().filter("(the classifier went away)").isEmpty());
        } else {
            // Half the spectral mask came: mask rows 0..511, 32 bytes a map row.
            QVERIFY(std::all_of(m.begin(), m.begin() + 512 * 32, [](uint8_t b) { return b == 0xFF; }));
            QVERIFY(std::all_of(m.begin() + 512 * 32, m.end(), [](uint8_t b) { return b == 0; }));
            QCOMPARE(out.lines().filter("*** spectral mask cut short: 524288 of 1048576 bytes").size(), 1);
        }
        QCOMPARE(out.lines().filter(QRegularExpression("^\\*\\*\\* classifier link lost")).size(), 1);
        // Linked again: the next classifier classifies the next pair.
        x.start_classifier();
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(4));
        QVERIFY(all_bytes(x.map(3), 0xFF));
    }

    // A mask pipe written beyond one mask (a classifier out of step, or a
    // stranger on the pipe): that pair fires nothing, the link is made anew
    // with its thresholds, and the next pairs are classified; one byte more
    // is enough, and a whole mask alone is never taken for more.
    void more_than_a_mask_is_a_lost_link_data()
    {
        QTest::addColumn<int>("extra");
        QTest::newRow("one byte more") << 1;
        QTest::newRow("two MiB more") << (2 << 20);
    }
    void more_than_a_mask_is_a_lost_link()
    {
        QFETCH(int, extra);
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        x.start_classifier({"--long-mask-pair", "1", "--long-mask-extra", QString::number(extra)});
        for (int i = 0; i < 2; ++i)
            x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(2));
        QTRY_VERIFY_WITH_TIMEOUT(x.thread.classifier_connected(), 10000);
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0x00));
        QVERIFY(all_bytes(x.map(2), 0xFF));
        QCOMPARE(out.lines()
                     .filter(shared_exchange() ? "is not one whole note" : "more than a whole spectral mask came")
                     .size(),
                 1);
        QCOMPARE(out.lines().filter(">>> spec threshold 8 send to python").size(), 2);
    }

    // Shared frames: a note that names another pair than the one asked
    // (an earlier answer, a stranger on the mask pipe) makes no map from the
    // mask file, is said once, and the link is made anew for the next pairs.
    void a_note_for_another_pair_makes_no_map()
    {
        if (!shared_exchange())
            QSKIP("shared frames only: the pipes carry masks, not notes");
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        x.start_classifier({"--stale-note-pair", "1"});
        for (int i = 0; i < 2; ++i)
            x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(2));
        QTRY_VERIFY_WITH_TIMEOUT(x.thread.classifier_connected(), 10000);
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(3));
        QVERIFY(all_bytes(x.map(0), 0xFF));
        QVERIFY(all_bytes(x.map(1), 0x00));   // its masks were whole in the file, and still not taken
        QVERIFY(all_bytes(x.map(2), 0xFF));
        QCOMPARE(out.lines().filter(QRegularExpression("^\\*\\*\\* classifier link lost: its note names pair \\d+, not \\d+")).size(), 1);
        QCOMPARE(x.thread.pairs_discarded(), uint64_t(1));
    }

    // Padding owed at the end of a frame is fired at the start of the next
    // one, also when that next pair cannot be classified; and only once.
    // Either mask may owe it.
    void zero_map_fires_the_padding_owed_data()
    {
        QTest::addColumn<bool>("by_spectral");
        QTest::newRow("RGB mask marks the last row") << false;
        QTest::newRow("spectral mask marks the last rows") << true;
    }
    void zero_map_fires_the_padding_owed()
    {
        QFETCH(bool, by_spectral);
        Exchange x({0});
        file_padding = 3;
        x.thread.start();
        x.start_classifier({"--die-after-pairs", "1"});
        // Red 200 in pixels 0..3 of RGB row 1023: channel 0 marked in mask
        // row 1023 alone (spectral 0.1 marks nothing). Or spectral 0.9 in
        // samples 0..3 of the last line: mask rows 1020..1023 of channel 0
        // (the line's four copies), RGB 0 marking nothing.
        std::vector<uint8_t> rgb(rgb_frame_bytes, 0);
        std::vector<float> spectral(x.spectral->frame_bytes() / sizeof(float), 0.1f);
        std::vector<uint8_t> marked(32768, 0);
        if (by_spectral) {
            for (size_t sample = 0; sample < 4; ++sample)
                spectral[size_t(255) * 1024 + sample] = 0.9f;
            for (size_t row = 1020; row < 1024; ++row)
                marked[32 * row] = 0x01;
        } else {
            for (size_t pixel = 0; pixel < 4; ++pixel)
                rgb[(size_t(1023) * 4096 + pixel) * 3] = 200;
            marked[32 * 1023] = 0x01;    // row 1023, channel 0
        }
        x.publish_spectral_floats(spectral);
        x.publish_rgb_bytes(rgb);
        QVERIFY(x.wait_maps(1));
        // The classifier dies reading the next pair: a zero map.
        x.publish_pair(0.1f, 0);
        QVERIFY(x.wait_maps(2));
        x.start_classifier();
        x.publish_pair(0.1f, 0);
        QVERIFY(x.wait_maps(3));

        // A mark at row 1023 with a padding of 3 covers rows 1023..1025.
        std::vector<uint8_t> owed(32768, 0);
        owed[0] = 0x01;                  // rows 0 and 1 of the next frame
        owed[32] = 0x01;
        QCOMPARE(x.map(0), marked);
        QCOMPARE(x.map(1), owed);
        QVERIFY(all_bytes(x.map(2), 0));
        QCOMPARE(x.thread.zero_maps(), uint64_t(1));
    }

    // A padding longer than a frame is cut to the frame after the marked
    // row's, and the console says so once.
    void padding_beyond_the_next_frame_is_cut_and_told_once()
    {
        StdoutCapture out;
        Exchange x({0});
        file_padding = 3000;
        x.thread.start();
        x.start_classifier();
        std::vector<uint8_t> rgb(rgb_frame_bytes, 0);
        for (size_t pixel = 0; pixel < 4; ++pixel)
            rgb[(size_t(1023) * 4096 + pixel) * 3] = 200;  // channel 0, row 1023
        x.publish_spectral(0.1f);
        x.publish_rgb_bytes(rgb);
        x.publish_pair(0.1f, 0);
        x.publish_pair(0.1f, 0);
        QVERIFY(x.wait_maps(3));
        std::vector<uint8_t> marked(32768, 0);
        marked[32 * 1023] = 0x01;
        std::vector<uint8_t> whole_frame(32768, 0);
        for (size_t row = 0; row < 1024; ++row)
            whole_frame[32 * row] = 0x01;
        QCOMPARE(x.map(0), marked);
        QCOMPARE(x.map(1), whole_frame);
        QVERIFY(all_bytes(x.map(2), 0));
        QCOMPARE(out.lines().filter("*** padding 3000 reaches beyond the next frame, 1025 rows are used ***").size(), 1);
        QCOMPARE(out.lines().filter("reaches beyond").size(), 1);
    }

    // Every pair that went whole to the classifier is dumped, also one it
    // never answered, and the map goes out before the dump is written.
    void dumps_every_pair_sent()
    {
        WorkDir work;
        StdoutCapture out;
        Exchange x({0});
        std::vector<bool> dumped_before_map;
        std::mutex seen;
        QObject::connect(
            &x.thread, &SendThread::send_valve_data, &x.thread,
            [&](uint8_t*) {
                std::lock_guard<std::mutex> lock(seen);
                const QString n = QString::number(dumped_before_map.size());
                dumped_before_map.push_back(QFile::exists(work.path() + "/saved_img/spec" + n));
            },
            Qt::DirectConnection);
        x.thread.save_enabled = true;
        x.thread.start();
        x.start_classifier({"--die-holding-pair", "1"});
        x.publish_pair(0.25f, 1);
        QVERIFY(x.wait_maps(1));
        x.publish_pair(0.5f, 2);
        QVERIFY(x.wait_maps(2));
        QTRY_COMPARE(out.lines().count("save img success!"), 2);
        QVERIFY(x.log().contains("dying holding pair 1"));
        QVERIFY(all_bytes(x.map(1), 0));
        const QByteArray spec1 = work.read("saved_img/spec1");
        const QByteArray rgb1 = work.read("saved_img/rgb1");
        QCOMPARE(spec1.size(), 1048576);
        QCOMPARE(rgb1.size(), 12582912);
        QCOMPARE(reinterpret_cast<const float*>(spec1.constData())[262143], 0.5f);
        QCOMPARE(rgb1.count('\x02'), 12582912);
        QCOMPARE(work.read("saved_img/rgb0").count('\x01'), 12582912);
        std::lock_guard<std::mutex> lock(seen);
        QCOMPARE(dumped_before_map, (std::vector<bool>{false, false}));
    }

    // A classifier that holds a pair far longer than the belt allows: it is
    // not disconnected and nothing more is written to it, that pair and the
    // ones behind it get zero maps as they come, and once it answers, the
    // next pairs are classified.
    void classifier_holding_a_pair_too_long()
    {
#if defined(__SANITIZE_THREAD__)
        const int pace_ms = 250, hold_ms = 8000;  // the exchange runs many times slower
#else
        const int pace_ms = 50, hold_ms = 2500;
#endif
        Exchange x({0});
        StdoutCapture out;
        x.thread.late_after_pairs = 2;
        x.thread.start();
        x.start_classifier({"--delay-ms", QString::number(hold_ms), "--slow-pairs", "1"});
        size_t maps_while_held = 0;
        int published = 0;
        auto answered_after = [&x] { return x.log().filter(QRegularExpression("^pair ")).size() - 1; };
        // A pair every pace_ms, until ten more were answered after pair 0.
        QElapsedTimer t;
        t.start();
        while (answered_after() < 10 && t.elapsed() < 60000) {
            x.publish_pair(0.9f, 0);
            ++published;
            // Counted before the log is read: while the log has no answer
            // yet, every map counted went out while the pair was held.
            const size_t maps_now = x.map_count();
            if (x.log().filter("held pair 0").isEmpty())
                maps_while_held = maps_now;
            QTest::qWait(pace_ms);
        }
        QVERIFY(x.wait_maps(size_t(published)));
        QTest::qWait(200);
        QCOMPARE(x.map_count(), size_t(published));

        const QStringList log = x.log();
        QCOMPARE(log.filter("held pair ").join('\n'), QString("held pair 0: queued img 0 rgb 0"));
        // The zero maps went out while it held the pair, not all at its answer.
        const int held_pairs = hold_ms / pace_ms;
        QVERIFY2(maps_while_held >= size_t(held_pairs / 2),
                 qPrintable(QString("%1 maps of %2 pairs held").arg(maps_while_held).arg(held_pairs)));
        // The pair held got a zero map, every later map answered is all
        // marks, every other all zero, and the last ones were answered.
        int marked = 0;
        for (size_t i = 0; i < size_t(published); ++i) {
            const std::vector<uint8_t> map = x.map(i);
            QVERIFY2(all_bytes(map, 0x00) || all_bytes(map, 0xFF), qPrintable(QString::number(i)));
            marked += map[0] == 0xFF ? 1 : 0;
            if (i < maps_while_held)
                QVERIFY2(map[0] == 0, qPrintable(QString::number(i)));
        }
        QCOMPARE(marked, int(answered_after()));
        QVERIFY(all_bytes(x.map(size_t(published) - 1), 0xFF));

        const QStringList lines = out.lines();
        QCOMPARE(count_lines(lines, "*** classifier slow"), 1);
        QCOMPARE(count_lines(lines, "*** classifier link lost"), 0);
        QCOMPARE(count_lines(log, "connected"), 1);
        // Back with the belt at this pace once it answers (not so under
        // ThreadSanitizer, where the exchange itself is slower than that).
#if !defined(__SANITIZE_THREAD__)
        QCOMPARE(count_lines(lines, ">>> classifier caught up"), 1);
        QVERIFY(lines.indexOf(QRegularExpression("^\\*\\*\\* classifier slow.*")) <
                lines.indexOf(QRegularExpression("^>>> classifier caught up.*")));
#endif
    }

    // The held pair is given up when more places than its limit have come
    // behind it (its stretch has passed the valves), not one place before.
    void a_held_pair_is_given_up_at_its_limit_and_not_before_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("no place may wait") << 0;
        QTest::newRow("two places may wait") << 2;
    }
    void a_held_pair_is_given_up_at_its_limit_and_not_before()
    {
        QFETCH(int, limit);
        Exchange x({0});
        x.thread.late_after_pairs = limit;
        x.thread.start();
        const QString answer = x.dir.path() + "/answer";
        x.start_classifier({"--hold-until", answer, "--slow-pairs", "1"});
        QVERIFY(x.thread.classifier_connected());
        x.publish_pair(0.5f, 1);
        auto taken = [&x] { return x.spectral->ring().waiting_count() + x.rgb->waiting_count() == 0; };
        QTRY_VERIFY_WITH_TIMEOUT(taken(), 20000);
        for (int n = 1; n <= limit; ++n)
            x.publish_pair(0.5f, 1);
        // However long it waits with `limit` places behind it: no map.
        QTest::qWait(500);
        QCOMPARE(x.map_count(), size_t(0));
        // One more: the held pair's zero map, and one for each place behind.
        x.publish_pair(0.5f, 1);
        QVERIFY(x.wait_maps(size_t(limit) + 2));
        for (size_t i = 0; i < size_t(limit) + 2; ++i)
            QVERIFY(all_bytes(x.map(i), 0));
        QVERIFY(QFile(answer).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(x.thread.pairs_answered_late(), uint64_t(1), 20000);
    }

    // While the classifier holds a pair (given up), frames that come pair up
    // among themselves for their zero maps; a frame left without a partner
    // waits and becomes part of the next pair, and a frame of a run that
    // ended never pairs with one of the next run. The classifier holds its pair
    // until the test lets it answer, so nothing here depends on how fast
    // anything runs.
    void frames_kept_while_a_pair_is_held_data()
    {
        // S, R: a spectral, an RGB frame; N: a new run. "held": published
        // while the classifier holds s0+g0, "after": once it answered it.
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QStringList>("maps");
        QTest::newRow("spectral frame waits for its partner")
            << "SR SR S" << "R SR"
            << QStringList{"s0+g0 zero", "s1+g1 zero", "s2+g2 zero", "s3+g3 classified", "s4+g4 classified"};
        QTest::newRow("RGB frame of the new run waits for its partner")
            << "SR SR S N R" << "S SR"
            << QStringList{"s0+g0 zero", "s1+g1 zero", "s2+g2 zero", "s4+g3 classified", "s5+g4 classified"};
        QTest::newRow("RGB frame of the run before let go, the next pair served")
            << "SR SR S N R N SR" << "SR"
            << QStringList{"s0+g0 zero", "s1+g1 zero", "s2+g2 zero", "s4+g4 zero", "s5+g5 classified"};
        QTest::newRow("RGB frame of the run before let go, spectral frame waits")
            << "SR SR S N R N S" << "R SR"
            << QStringList{"s0+g0 zero", "s1+g1 zero", "s2+g2 zero", "s4+g4 classified", "s5+g5 classified"};
    }
    void frames_kept_while_a_pair_is_held()
    {
        QFETCH(QString, held);
        QFETCH(QString, after);
        QFETCH(QStringList, maps);
        MapsSeen seen;
        Exchange x({0});
        StdoutCapture out;
        // Two pairs waiting behind the held one give it up; one waiting
        // behind a pair classified is no hurry, however slow the machine.
        x.thread.late_after_pairs = 1;
        x.thread.start();
        // It holds its first pair until the test lets it answer.
        const QString answer = x.dir.path() + "/answer";
        x.start_classifier({"--hold-until", answer, "--slow-pairs", "1"});
        QVERIFY(x.thread.classifier_connected());

        Published s{'s', {}, {}}, g{'g', {}, {}};
        auto publish = [&](QChar c) {
            if (c == 'S') {
                const float value = float(s.frames.size() + 1) / 32;
                s.add(x.publish_spectral(value), value);
            } else if (c == 'R') {
                const uint8_t value = uint8_t(20 + g.frames.size());
                g.add(x.publish_rgb(value), value);
            } else if (c == 'N') {
                begin_frame_run();
            }
        };
        // The held pair: its RGB frame is there first, so the exchange sends
        // it whole once taken.
        publish('R');
        publish('S');
        auto at_most_one_waiting = [&x] { return x.spectral->ring().waiting_count() + x.rgb->waiting_count() <= 1; };
        // A frame without its partner waits in its ring, and a new run
        // discards it there; the run changes once every pair was served.
        for (QChar c : held) {
            if (c == 'N')
                QTRY_VERIFY_WITH_TIMEOUT(at_most_one_waiting(), 20000);
            publish(c);
        }
        // The maps so far, named by the frames the test published.
        auto made = [&] {
            QStringList names;
            for (const MapsSeen::Seen& m : seen.all())
                names << s.label(m.spectral, m.spectral_value) + "+" + g.label(m.rgb, m.rgb_value) +
                             (m.classified ? " classified" : " zero") +
                             (m.spectral.run == m.rgb.run ? "" : " of two runs");
            return names;
        };
        auto wait_for = [](const std::function<bool()>& done) {
            QElapsedTimer t;
            t.start();
            while (!done() && t.elapsed() < 20000)
                QTest::qWait(10);
        };
        // Every place with both frames served before the answer.
        const int zero = maps.filter(" zero").size();
        wait_for([&] { return int(seen.count()) >= zero; });
        QCOMPARE(made().join(", "), maps.mid(0, zero).join(", "));
        QVERIFY(at_most_one_waiting());
        QVERIFY(QFile(answer).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(x.thread.pairs_answered_late(), uint64_t(1), 20000);
        for (QChar c : after)
            publish(c);

        // Then every slot is back: a camera's frames wait for their partners
        // (all but one slot of its ring, the most a frame waits), none is
        // dropped, their partners come one by one, each once the pair before
        // has its map, and every pair is classified as it was published.
        auto idle = [&x] { return x.spectral->ring().publish_waiters() == 1; };
        auto frames_waiting_for_partners = [&](QChar first, QChar second) {
            const int n = (first == 'S' ? spectral_frame_slots : rgb_frame_slots) - 1;
            for (int i = 0; i < n; ++i)
                maps << QString("s%1+g%2 classified").arg(s.frames.size() + i).arg(g.frames.size() + i);
            for (int i = 0; i < n; ++i)
                publish(first);
            for (int i = 0; i < n; ++i) {
                const size_t before = seen.count();
                publish(second);
                wait_for([&] { return seen.count() > before; });
            }
        };
        for (QChar first : {'R', 'S'}) {
            wait_for([&] { return int(seen.count()) >= maps.size() && idle(); });
            QCOMPARE(made().join(", "), maps.join(", "));
            QVERIFY(idle());
            frames_waiting_for_partners(first, first == 'S' ? 'R' : 'S');
        }
        wait_for([&] { return int(seen.count()) >= maps.size(); });
        QTest::qWait(200);
        QCOMPARE(made().join(", "), maps.join(", "));
        QCOMPARE(x.rgb->dropped_count(), uint64_t(0));
        QCOMPARE(x.spectral->ring().dropped_count(), uint64_t(0));
        QVERIFY(x.wait_maps(size_t(maps.size())));
        QCOMPARE(x.map_count(), size_t(maps.size()));
        QCOMPARE(x.thread.zero_maps(), uint64_t(zero));

        // The classifier saw the held pair and every pair classified, as
        // they were published.
        QStringList answered;
        const QRegularExpression pair("^s(\\d+)\\+g(\\d+) (\\w+)$");
        for (int i = 0; i < maps.size(); ++i) {
            const QRegularExpressionMatch m = pair.match(maps[i]);
            QVERIFY(m.hasMatch());
            if (i == 0 || m.captured(3) == "classified")
                answered << QString::asprintf("pair %lld spectral %g rgb %d", (long long)answered.size(),
                                              s.values.at(m.captured(1).toUInt()), int(g.values.at(m.captured(2).toUInt())));
        }
        QCOMPARE(x.log().filter(QRegularExpression("^pair ")), answered);
        QCOMPARE(count_lines(out.lines(), "*** classifier link lost"), 0);
    }

    void threshold_update_between_pairs()
    {
        Exchange x({0});
        StdoutCapture out;
        x.thread.start();
        x.start_classifier();
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(1));
        x.thread.send_thresholds(3, 4);
        // Written while no pair is waiting, on the exchange's own pipe ends.
        QTRY_VERIFY(out.lines().contains("threshold send success  4"));
        QVERIFY(out.lines().contains("threshold send success  3"));
        x.publish_pair(0.9f, 0);
        QVERIFY(x.wait_maps(2));
        QStringList log = x.log();
        int update = log.indexOf("threshold spectral 3");
        QVERIFY(update > log.indexOf("pair 0 spectral 0.9 rgb 0"));
        QVERIFY(update < log.indexOf("pair 1 spectral 0.9 rgb 0"));
        QVERIFY(log.contains("threshold rgb 4"));
    }

    void path_that_is_not_a_pipe_is_refused()
    {
        Exchange x({0});
        QFile stale(QString::fromStdString(plant.mask_fifo));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        StdoutCapture out;
        x.thread.start();
        QVERIFY(x.thread.wait(10000));
        QCOMPARE(out.lines(), (QStringList{"make mask fifo failed!", "*** " + QString::fromStdString(plant.mask_fifo) +
                                                                         " exists and is not a named pipe; it is left alone ***"}));
        struct stat st;
        QCOMPARE(::lstat(plant.mask_fifo.c_str(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
    }

    // Liveness: the thread ends promptly wherever it waits.
    void stops_while_waiting()
    {
        {
            Exchange x({0});
            x.thread.start();  // no classifier: waits to connect
            QTest::qWait(200);
            QElapsedTimer t;
            t.start();
            x.thread.stop_and_wait();
            QVERIFY(t.elapsed() < 5000);
        }
        {
            Exchange x({0});
            x.thread.start();
            x.start_classifier({"--delay-ms", "60000"});  // never answers in time
            x.publish_pair(0.9f, 0);
            QTest::qWait(500);
            QElapsedTimer t;
            t.start();
            x.thread.stop_and_wait();
            QVERIFY(t.elapsed() < 5000);
        }
    }
};

QTEST_GUILESS_MAIN(TestSendThread)
#include "test_send_thread.moc"
