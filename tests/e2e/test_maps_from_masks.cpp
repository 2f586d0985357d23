// The valve maps the lower machine receives, checked against maps worked out
// here from the masks the classifier sent: the whole machine sorts on the
// simulated plant, a classifier in this process answers every frame pair
// with masks of known marks (some near the end of the frame, so the padding
// carries into the next one), and the lower machine keeps every map.

#include "app_fixture.h"

#include "lower_machine_sim.h"
#include "pipeline/send_thread.h"
#include "settings/plant.h"
#include "plc_slave.h"

#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int rows = 1024;
constexpr int columns = 1024;
constexpr int channels = 256;
constexpr int bands = 3;  // VALID of the settings below
constexpr int padding = 150;
const QByteArray parameter_file = "120.5\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n";
constexpr size_t spectral_frame_bytes = size_t(bands) * 256 * 1024 * sizeof(float);
constexpr size_t rgb_frame_bytes = size_t(1024) * 4096 * 3;
constexpr size_t mask_size = size_t(rows) * columns;

struct Mark {
    int row, column;
    uint8_t value;
};

struct MaskPair {
    std::vector<Mark> spectral, rgb;
};

// The marks of the pair answered n-th: a few anywhere, a short run of rows
// near the end of the frame in each mask, and neighbours in one group of
// four columns.
MaskPair marks_for(int n)
{
    std::mt19937 rng(unsigned(n) * 7919u + 1u);
    std::uniform_int_distribution<int> row(0, rows - 1), column(0, columns - 1), value(1, 255);
    MaskPair m;
    for (int i = 0; i < 6; ++i) {
        m.spectral.push_back({row(rng), column(rng), uint8_t(value(rng))});
        m.rgb.push_back({row(rng), column(rng), uint8_t(value(rng))});
    }
    m.spectral.push_back({rows - 1 - n % 4, column(rng), uint8_t(value(rng))});
    m.rgb.push_back({rows - 60 - n % 7, column(rng), uint8_t(value(rng))});
    const int group = 4 * (column(rng) / 4);
    m.rgb.push_back({n % rows, group, 1});
    m.rgb.push_back({n % rows, group + 3, 0x80});
    return m;
}

std::vector<uint8_t> mask_of(const std::vector<Mark>& marks)
{
    std::vector<uint8_t> mask(mask_size, 0);
    for (const Mark& k : marks)
        mask[size_t(k.row) * columns + size_t(k.column)] = k.value;
    return mask;
}

// The valve map rule, restated: a channel is marked in a row when any of
// its four mask columns is nonzero; a mark covers P rows from its own, the
// rows beyond the frame owed to the start of the next; both masks ORed;
// 32 bytes a row, channel c in bit c % 8 of byte c / 8.
struct Carry {
    int rows[2][channels] = {};
    bool any() const
    {
        for (const auto& side : rows)
            for (int r : side)
                if (r)
                    return true;
        return false;
    }
};

QByteArray expected_map(const MaskPair& masks, Carry& carry)
{
    std::vector<uint8_t> on(size_t(rows) * channels, 0);
    const std::vector<uint8_t> sides[2] = {mask_of(masks.spectral), mask_of(masks.rgb)};
    for (int s = 0; s < 2; ++s) {
        int owed[channels];
        for (int c = 0; c < channels; ++c) {
            for (int r = 0; r < carry.rows[s][c]; ++r)
                on[size_t(r) * channels + size_t(c)] = 1;
            owed[c] = 0;
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < channels; ++c) {
                const uint8_t* group = &sides[s][size_t(r) * columns + size_t(4 * c)];
                if (!(group[0] || group[1] || group[2] || group[3]))
                    continue;
                for (int k = r; k < r + padding; ++k) {
                    if (k < rows)
                        on[size_t(k) * channels + size_t(c)] = 1;
                    else
                        owed[c] = std::max(owed[c], k - rows + 1);
                }
            }
        std::copy(owed, owed + channels, carry.rows[s]);
    }
    QByteArray map(rows * channels / 8, '\0');
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < channels; ++c)
            if (on[size_t(r) * channels + size_t(c)])
                map[r * 32 + c / 8] = char(uint8_t(map[r * 32 + c / 8]) | (1u << (c % 8)));
    return map;
}

// The classifier's side of the four pipes: reads each frame pair whole
// (a short all-digit read at a frame's start is a threshold), then writes
// the spectral and the RGB mask, each through its own opening of its pipe.
class MarkingClassifier {
public:
    // slow_pair: the pair answered only after delay_ms (-1: none).
    MarkingClassifier(int slow_pair, int delay_ms) : slow_pair(slow_pair), delay_ms(delay_ms) {}
    void start()
    {
        img = ::open(plant.img_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        rgb = ::open(plant.rgb_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread = std::thread([this] { run(); });
    }
    ~MarkingClassifier()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (img >= 0)
            ::close(img);
        if (rgb >= 0)
            ::close(rgb);
    }
    // The masks of every pair answered so far, recorded before they were sent.
    std::vector<MaskPair> answered() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pairs;
    }
    size_t answered_count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pairs.size();
    }
    bool failed() const { return problem.load(); }

private:
    struct Incoming {
        int fd;
        size_t size;
        size_t got = 0;
        bool started = false;
        bool done() const { return started && got == size; }
    };

    void run()
    {
        std::vector<char> scratch(1 << 20);
        for (int n = 0; !stop; ++n) {
            Incoming frames[2] = {{img, spectral_frame_bytes}, {rgb, rgb_frame_bytes}};
            while (!stop && !(frames[0].done() && frames[1].done())) {
                pollfd pfds[2];
                int count = 0;
                for (Incoming& in : frames)
                    if (!in.done())
                        pfds[count++] = {in.fd, POLLIN, 0};
                if (::poll(pfds, nfds_t(count), 100) <= 0)
                    continue;
                for (int i = 0; i < count; ++i) {
                    if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    Incoming& in = pfds[i].fd == img ? frames[0] : frames[1];
                    const size_t room = in.started ? std::min(scratch.size(), in.size - in.got) : scratch.size();
                    const ssize_t got = ::read(in.fd, scratch.data(), in.started ? room : std::min(room, in.size));
                    if (got == 0)
                        return;  // the program closed its ends
                    if (got < 0)
                        continue;
                    if (!in.started && is_threshold(scratch.data(), got))
                        continue;
                    in.started = true;
                    in.got += size_t(got);
                }
            }
            for (int waited = 0; n == slow_pair && waited < delay_ms && !stop; waited += 10)
                ::poll(nullptr, 0, 10);
            if (stop)
                return;
            const MaskPair masks = marks_for(n);
            {
                std::lock_guard<std::mutex> lock(mutex);
                pairs.push_back(masks);
            }
            if (!write_mask(plant.mask_fifo, mask_of(masks.spectral)) ||
                !write_mask(plant.mask_rgb_fifo, mask_of(masks.rgb))) {
                if (!stop)
                    problem = true;
                return;
            }
        }
    }

    static bool is_threshold(const char* data, ssize_t n)
    {
        if (n > 11)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            if (!(data[i] == '-' || (data[i] >= '0' && data[i] <= '9')))
                return false;
        return true;
    }

    // Waits for the program's reading end, then writes the whole mask;
    // gives up only when told to stop or the reader is gone.
    bool write_mask(const std::string& path, const std::vector<uint8_t>& mask)
    {
        int fd = -1;
        while (!stop && (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO)
                return false;
            ::poll(nullptr, 0, 1);
        }
        if (fd < 0)
            return false;
        size_t at = 0;
        while (at < mask.size() && !stop) {
            const ssize_t n = ::write(fd, mask.data() + at, mask.size() - at);
            if (n > 0) {
                at += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            } else {
                break;
            }
        }
        ::close(fd);
        return at == mask.size();
    }

    const int slow_pair;
    const int delay_ms;
    int img = -1, rgb = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> problem{false};
    mutable std::mutex mutex;
    std::vector<MaskPair> pairs;
};

// Follows the received maps in order. A map either is the one worked out
// from the next masks answered, or belongs to a pair the program could not
// classify: then it fires nothing but what the carries owed, the carries are
// spent, and the masks of such a pair, if the classifier answered it, are
// passed over.
struct MapFollower {
    Carry carry;
    size_t next_masks = 0;
    size_t passable = 0;
    int classified = 0;
    int classified_with_carry = 0;
    int unclassified = 0;
    QString pattern;  // per map: C as worked out, Z of an unclassified pair
    QString problem;

    void follow(const QByteArray& map, const std::vector<MaskPair>& answered, int index)
    {
        for (size_t skip = 0; skip <= passable && next_masks + skip < answered.size(); ++skip) {
            Carry after = carry;
            if (expected_map(answered[next_masks + skip], after) == map) {
                classified_with_carry += carry.any() ? 1 : 0;
                ++classified;
                pattern += 'C';
                carry = after;
                next_masks += skip + 1;
                passable = 0;
                return;
            }
        }
        Carry spent = carry;
        if (map == QByteArray(map.size(), '\0') || map == expected_map(MaskPair(), spent)) {
            ++unclassified;
            pattern += 'Z';
            carry = Carry();
            ++passable;
            return;
        }
        problem = QString("map %1 is neither the map of the masks of pair %2 nor one that fires only what was owed")
                      .arg(index)
                      .arg(next_masks);
    }
};

bool loop_until(const std::function<bool()>& done, int timeout_ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    check.start(20);
    loop.exec();
    return done();
}

}  // namespace

class TestMapsFromMasks : public QObject {
    Q_OBJECT
private slots:
    void the_lower_machine_gets_the_maps_of_the_masks_sent()
    {
        // The classifier answers at once but for one pair; pairs that find
        // no room meanwhile get maps that fire nothing new, and the maps
        // after them still follow the masks.
        const int slow_pair = 5;
        const int delay_ms = 2500;
        // A mask written as the program goes away must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        AppFixture app(parameter_file, "100\n1234\n200\n", Cameras::present);
        pvsim::encoder_set_rate(MAPS_LINE_RATE);
        const QByteArray reference(150 * 4096, '\0');  // regions 0+100, 200+50
        app.dir.write("black", reference);
        app.dir.write("white", reference);
        PlcSlave plc;
        QCOMPARE(plc.start(), 0);
        plant.serial_device = plc.device_path();
        Widget& w = app.make();
        QVERIFY(QTest::qWaitFor([] { return QFile::exists(QString::fromStdString(plant.mask_rgb_fifo)); }, 10000));
        MarkingClassifier classifier(slow_pair, delay_ms);
        classifier.start();
        QVERIFY(QTest::qWaitFor([&] { return w.send_thread->classifier_connected(); }, 10000));

        LowerSimConfig config;
        config.port = w.tcp_server->serverPort();
        LowerMachineSim lower(config);
        QCOMPARE(lower.start(), 0);
        QVERIFY(lower.wait_for_connections(1, 10000));
        QVERIFY(QTest::qWaitFor([&] { return w.lower_socket != nullptr; }, 10000));

        MapFollower follower;
        int followed = 0;
        auto follow_new_maps = [&] {
            if (!follower.problem.isEmpty())
                return;
            // The masks of a map are recorded before the map can exist.
            const std::vector<MaskPair> answered = classifier.answered();
            int index = 0;
            for (const LowerSimEvent& e : lower.frames()) {
                if (e.command != "da" || index++ < followed)
                    continue;
                follower.follow(e.payload, answered, followed++);
                if (!follower.problem.isEmpty())
                    return;
            }
        };

        w.ui->btn_start->click();
        QVERIFY(w.running);
        // Sorts until a few maps were checked, carries among them, and more
        // pairs answered after the slow one than frames wait in a ring, the
        // last two maps as worked out; a busy machine only makes it take
        // longer.
        const bool enough = loop_until(
            [&] {
                follow_new_maps();
                return !follower.problem.isEmpty() || classifier.failed() ||
                       (follower.classified >= 5 && follower.classified_with_carry >= 2 &&
                        follower.next_masks >= size_t(slow_pair + 8) && follower.pattern.endsWith("CC"));
            },
            180000);
        w.ui->btn_stop->click();
        QVERIFY(loop_until([&] { return !lower.commands().empty() && lower.commands().back() == "sp"; }, 20000));
        follow_new_maps();

        QVERIFY2(follower.problem.isEmpty(), qPrintable(follower.problem));
        QVERIFY(!classifier.failed());
        QVERIFY2(enough, qPrintable(QString("%1 maps as worked out (%2 with a carry), %3 of unclassified pairs")
                                        .arg(follower.classified)
                                        .arg(follower.classified_with_carry)
                                        .arg(follower.unclassified)));
        qInfo("%d maps as worked out from the masks (%d with padding carried in), %d of unclassified pairs, "
              "%zu pairs answered: %s",
              follower.classified, follower.classified_with_carry, follower.unclassified,
              classifier.answered_count(), qPrintable(follower.pattern));
        lower.stop();
        app.widget.reset();
    }
};

QTEST_MAIN(TestMapsFromMasks)
#include "test_maps_from_masks.moc"
