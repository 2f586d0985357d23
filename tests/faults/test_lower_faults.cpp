// The lower machine goes away or stops reading while sorting, or a stream of
// connects that close at once holds the port: the cameras run on, the
// operator is told, and the lower machine never gets a run with a map
// missing in its middle. One that reads on through a held GUI thread loses
// nothing.
#include "fault_plant.h"

#include "camera/camera.h"
#include "camera/capture_thread.h"
#include "camera/rgb_camera.h"
#include "links/lower_frames.h"
#include "pipeline/send_thread.h"
#include "PvSim.h"
#include "settings/plant.h"
#include "sim_socket.h"

#include <QElapsedTimer>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

const QString lamp_green = "QLabel{background-color:rgb(0, 255, 0);}";
const QString lamp_yellow = "QLabel{background-color: rgb(237, 212, 0);}";
const QString link_down_line = "*** lower machine connect failed! *** ";
const std::vector<QByteArray> start_frames{"sa", "sc", "sv", "st"};
const QString brought_in_line = ">>> lower machine connected while sorting: brought into the run >>>";

std::vector<QByteArray> slice(const std::vector<QByteArray>& v, size_t from, size_t n)
{
    from = std::min(from, v.size());
    return std::vector<QByteArray>(v.begin() + long(from), v.begin() + long(std::min(v.size(), from + n)));
}

// The number a "*** N ... ***" line starts with, summed over the lines that
// hold `words`.
int sum_of_counts(const QStringList& lines, const QString& words)
{
    int sum = 0;
    for (const QString& line : lines.filter(words))
        sum += line.section(' ', 1, 1).toInt();
    return sum;
}

const QString dropped_words = " not sent while the lower machine was away: no valve fired there ***";

// The cameras' own record: how often each was told to start and to stop.
int camera_commands(const char* mac, const char* name)
{
    int n = 0;
    for (const pvsim::Event& e : pvsim::record(mac).of(pvsim::EventKind::Command))
        n += e.name == name ? 1 : 0;
    return n;
}

// The RGB frame of every map, by the camera's block ID and the encoder pulse
// it took the frame's first line on. A camera stopped and started again
// leaves the belt it did not see between two consecutive block IDs.
constexpr int64_t rgb_frame_pulses = 1024;

struct RgbFrameLog {
    struct Frame {
        uint64_t block;
        int64_t pulse;
    };
    RgbFrameLog()
    {
        // Before the exchange starts: it reads the hook unlocked.
        valve_map_hook = [this](const ValveMapOrigin& o) {
            if (o.rgb.dropped() || o.rgb.tag.first_block == 0)
                return;
            const std::optional<int64_t> pulse = pvsim::belt_position(pvsim::rgb_mac, o.rgb.tag.first_block);
            if (!pulse)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back({o.rgb.tag.first_block, *pulse});
        };
    }
    ~RgbFrameLog() { valve_map_hook = nullptr; }

    // Empty when the block IDs rise and the belt under them is whole.
    QString gaps() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 1; i < frames.size(); ++i) {
            const Frame& a = frames[i - 1];
            const Frame& b = frames[i];
            if (b.block <= a.block || b.pulse - a.pulse != int64_t(b.block - a.block) * rgb_frame_pulses)
                return QString("block %1 at pulse %2, then block %3 at pulse %4")
                    .arg(a.block).arg(a.pulse).arg(b.block).arg(b.pulse);
        }
        return QString();
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }

    mutable std::mutex mutex;
    std::vector<Frame> frames;
};

// A second client on loopback that connects and closes at once, at a steady
// pace, until it is told to stop.
class ConnectFlood {
public:
    ConnectFlood(uint16_t port, int per_second)
    {
        thread = std::thread([this, port, per_second] {
            while (!stopping) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
                    ++made;
                if (fd >= 0)
                    ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / per_second));
            }
        });
    }
    ~ConnectFlood() { stop(); }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    std::atomic<int> made{0};

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace

class TestLowerFaults : public QObject {
    Q_OBJECT
private slots:
    void disconnected_while_sorting_data()
    {
        QTest::addColumn<QStringList>("classifier");
        QTest::newRow("classifier keeping up") << QStringList();
        // Pairs still wait in the rings when the link goes down.
        QTest::newRow("classifier behind") << QStringList{"--delay-ms", "400"};
    }

    void disconnected_while_sorting()
    {
        QFETCH(QStringList, classifier);
        PlantOptions options;
        options.classifier_options = classifier;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 4; }, 30000));
        QCOMPARE(p.lower->disconnect(), sim_ok);
        const qint64 gone_ms = p.now_ms();
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().contains(link_down_line); }, 30000));
        const qint64 noticed_ms = p.now_ms();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        // Neither sorting nor the cameras are stopped by the link: the
        // operator stops sorting if it does not come back.
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        QVERIFY(w.running);
        QVERIFY(w.ui->btn_stop->isEnabled());

        // The lower machine is back at once, while the rings still empty:
        // the run resumes on the new link without the operator.
        QCOMPARE(p.lower->reconnect(), sim_ok);
        QVERIFY(p.lower->wait_for_connections(2, 10000));
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().count("new connection to lower machine!") == 2; }, 10000));
        const qint64 back_ms = p.now_ms();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QCOMPARE(p.out.lines().count(brought_in_line), 1);
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        // Six maps on the new link before the stop (one after it is not sent).
        QVERIFY(QTest::qWaitFor([&] { return FaultPlant::map_hashes(p.received_on(2)).size() >= 6; }, 30000));
        p.stop_sorting();
        QVERIFY(p.drain());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);

        const std::vector<EmittedMap> maps = p.emitted();
        // The first link got a gap-free prefix of the run.
        const std::vector<size_t> first = FaultPlant::map_hashes(p.received_on(1));
        QVERIFY(first.size() >= 4);
        QCOMPARE(first, FaultPlant::map_hashes(maps, 0, first.size()));
        QCOMPARE(slice(p.commands_on(1), 0, 4), start_frames);
        // The new link: the start frames before any map, then every map from
        // one on to the end, and the stop.
        const std::vector<QByteArray> second = p.commands_on(2);
        QCOMPARE(slice(second, 0, 4), start_frames);
        QCOMPARE(std::count(second.begin(), second.end(), QByteArray("sp")), 1L);
        const std::vector<size_t> on_second = FaultPlant::map_hashes(p.received_on(2));
        QVERIFY(on_second.size() >= 6);
        const size_t resumed_at = maps.size() - on_second.size();
        QCOMPARE(on_second, FaultPlant::map_hashes(maps, resumed_at, maps.size()));
        QVERIFY(resumed_at >= first.size());
        // The loss said once; every map between was dropped and counted,
        // but one written just before the close was seen may be lost on the
        // wire.
        const int dropped = int(resumed_at - first.size());
        QCOMPARE(p.out.lines().count(link_down_line), 1);
        const int reported = sum_of_counts(p.out.lines(), dropped_words);
        QVERIFY2(reported == dropped || reported == dropped - 1,
                 qPrintable(QString("%1 maps dropped, %2 reported").arg(dropped).arg(reported)));
        QVERIFY(p.out.lines().filter(" lost with its link ***").size() <= 1);
        QCOMPARE(p.out.lines().count(">>> capture thread stopped successfully"), 1);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures(QString("lower disconnected, ") + QTest::currentDataTag(),
                       {{"maps on the first link", QString::number(first.size())},
                        {"maps dropped", QString::number(dropped)},
                        {"maps on the new link", QString::number(on_second.size())},
                        {"link down noticed after ms", QString::number(noticed_ms - gone_ms)},
                        {"back after ms", QString::number(back_ms - gone_ms)}});
    }

    // A lower machine that goes and stays away until the operator stops:
    // the cameras run to the stop, the loss is said once, and the stop says
    // how many maps found no lower machine.
    void gone_until_the_stop()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        QCOMPARE(p.lower->disconnect(), sim_ok);
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().contains(link_down_line); }, 30000));
        const size_t at_cut = p.emitted_count();
        QVERIFY(p.wait_for_maps(at_cut + 6));
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        QVERIFY(loop_until([&] { return w.ui->lab_info->text() == "下位机已断开：检查下位机电源和网线，连上后自动恢复"; }, 5000));
        QCOMPARE(p.out.lines().filter(dropped_words).size(), 0);
        p.stop_sorting();
        QVERIFY(p.drain());

        QCOMPARE(p.out.lines().count(link_down_line), 1);
        QCOMPARE(p.out.lines().count(">>> capture thread stopped successfully"), 1);
        QCOMPARE(p.lower->count(LowerSimEvent::Connected), 1);
        // Every map the link did not take was counted, but one written
        // just before the close was seen, lost on the wire.
        const int missed = int(p.emitted().size() - FaultPlant::map_hashes(p.received_on(1)).size());
        QCOMPARE(p.out.lines().filter(dropped_words).size(), 1);
        const int said = sum_of_counts(p.out.lines(), dropped_words);
        QVERIFY2(said == missed || said == missed - 1, qPrintable(QString("%1 missed, %2 said").arg(missed).arg(said)));
        QVERIFY(said >= 6);
    }

    // A lower machine that stops reading, stays connected, and reads again a
    // few seconds later: judged late by its oldest map, let go, and brought
    // into the run when it connects anew.
    void stalled_while_sorting()
    {
        PlantOptions options;
        options.lower_receive_buffer_bytes = 4096;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);

        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        QCOMPARE(p.lower->stall(), sim_ok);
        const qint64 stalled_ms = p.now_ms();
        bool lamp_agreed = true;
        QVERIFY(QTest::qWaitFor([&] {
            const bool cut = p.out.lines().contains(link_down_line);
            lamp_agreed = lamp_agreed && w.ui->lab_lowermachine_isconnect->styleSheet() == (cut ? lamp_yellow : lamp_green);
            return cut;
        }, 60000));
        QVERIFY(lamp_agreed);
        const qint64 cut_ms = p.now_ms();
        // Late once a map has waited the limit, not before, and long before
        // thousands of maps (a generous bound: sanitizers slow the belt).
        QVERIFY2(cut_ms - stalled_ms >= w.lower_late_ms && cut_ms - stalled_ms < 30000,
                 qPrintable(QString("cut %1 ms after the stall").arg(cut_ms - stalled_ms)));
        QCOMPARE(count_starting(p.out.lines(), "*** lower machine is late: a valve map has waited "), 1);
        const QStringList lost_lines = p.out.lines().filter(" lost with its link ***");
        QCOMPARE(lost_lines.size(), 1);
        const int lost = lost_lines[0].section(' ', 1, 1).toInt();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        // A delay is no stop.
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        QVERIFY(w.running);
        const size_t maps_at_cut = p.emitted_count();

        // It reads again and connects anew: the run resumes.
        QCOMPARE(p.lower->resume(), sim_ok);
        QVERIFY(p.lower->wait_for_connections(2, 10000));
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().count(brought_in_line) == 1; }, 10000));
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QVERIFY(p.wait_for_maps(maps_at_cut + 6));
        // Six maps on the new link before the stop (one after it is not sent).
        QVERIFY(QTest::qWaitFor([&] { return FaultPlant::map_hashes(p.received_on(2)).size() >= 6; }, 30000));
        p.stop_sorting();
        QVERIFY(p.drain());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);

        const std::vector<EmittedMap> maps = p.emitted();
        // The first link: a gap-free prefix, short by exactly the maps said lost.
        const std::vector<size_t> accepted = FaultPlant::map_hashes(p.received_on(1));
        QCOMPARE(accepted, FaultPlant::map_hashes(maps, 0, accepted.size()));
        QVERIFY(lost > 0);
        const std::vector<QByteArray> second = p.commands_on(2);
        QCOMPARE(slice(second, 0, 4), start_frames);
        const std::vector<size_t> on_second = FaultPlant::map_hashes(p.received_on(2));
        QVERIFY(on_second.size() >= 6);
        const size_t resumed_at = maps.size() - on_second.size();
        QCOMPARE(on_second, FaultPlant::map_hashes(maps, resumed_at, maps.size()));
        QCOMPARE(p.out.lines().count(link_down_line), 1);
        QCOMPARE(size_t(sum_of_counts(p.out.lines(), dropped_words)), resumed_at - accepted.size() - size_t(lost));
        QCOMPARE(p.out.lines().count(">>> capture thread stopped successfully"), 1);
        QCOMPARE(p.lower->count(LowerSimEvent::Malformed) <= 1, true);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures("lower stalled",
                       {{"maps accepted before the cut", QString::number(accepted.size())},
                        {"maps lost in the hung link", QString::number(lost)},
                        {"stall to cut ms", QString::number(cut_ms - stalled_ms)},
                        {"maps of the resumed run", QString::number(on_second.size())}});
    }

    // Connections that come and go a fraction of a second apart while the
    // lower machine is away, then the lower machine itself: the run goes on
    // on its link without the operator.
    void brief_connections_then_the_lower_machine_is_back()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        QCOMPARE(p.lower->disconnect(), sim_ok);
        for (int i = 0; i < 10; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(w.tcp_server->serverPort());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            QTest::qWait(150);
            ::close(fd);
        }
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().count("new connection to lower machine!") == 11; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().contains(link_down_line); }, 10000));

        // The brief ones spent the replacement limit: the lower machine,
        // retrying, is taken once it refills.
        const int brought_before = int(p.out.lines().count(brought_in_line));
        QCOMPARE(p.lower->reconnect(), sim_ok);
        QVERIFY(p.lower->wait_for_connections(2, 10000));
        QVERIFY(QTest::qWaitFor([&] {
            return p.out.lines().count(brought_in_line) > brought_before && w.lower_socket &&
                   w.lower_socket->state() == QAbstractSocket::ConnectedState && p.lower->is_connected();
        }, 15000));
        QVERIFY(w.running);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        // Six maps on the new link before the stop (one after it is not sent).
        const int last = p.lower->count(LowerSimEvent::Connected);
        QVERIFY(QTest::qWaitFor([&] { return FaultPlant::map_hashes(p.received_on(last)).size() >= 6; }, 30000));
        p.stop_sorting();
        QVERIFY(p.drain());

        const std::vector<QByteArray> second = p.commands_on(last);
        QCOMPARE(slice(second, 0, 4), start_frames);
        const std::vector<size_t> on_second = FaultPlant::map_hashes(p.received_on(last));
        QVERIFY(on_second.size() >= 6);
        const std::vector<EmittedMap> maps = p.emitted();
        QCOMPARE(on_second, FaultPlant::map_hashes(maps, maps.size() - on_second.size(), maps.size()));
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
    }

    // The lower machine connects anew while its old link still stands (a
    // controller back from a reboot before its old socket was noticed gone),
    // then a stream of connects from its address holds the port: the
    // cameras run on, the newest link gets the start frames and the maps
    // that follow, and the stream is held to the limit.
    void connects_while_sorting_restart_no_camera()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        const int stops_before = int(p.out.lines().count(">>> capture thread stopped successfully"));
        // Its old socket hangs: it notices no close and does not reconnect.
        QCOMPARE(p.lower->stall(), sim_ok);

        LowerSimConfig config;
        config.port = w.tcp_server->serverPort();
        config.reconnect_after_close = false;
        LowerMachineSim back(config);
        QCOMPARE(back.start(), sim_ok);
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().count(brought_in_line) == 1; }, 10000));
        const size_t at_switch = p.emitted_count();
        QVERIFY(p.wait_for_maps(at_switch + 6));
        QVERIFY(camera->acquiring());
        QCOMPARE(int(p.out.lines().count(">>> capture thread stopped successfully")), stops_before);
        QCOMPARE(p.out.lines().count(link_down_line), 0);

        // Connects from the allowed address that close at once, 20 a second.
        for (int i = 0; i < 20; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(w.tcp_server->serverPort());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            QTest::qWait(50);
            ::close(fd);
        }
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().count("new connection to lower machine!") == 2 + 20; },
                                10000));
        QVERIFY(w.running);
        p.stop_sorting();
        QVERIFY(p.drain());

        // Two took the link before the flood and the limit let one more
        // at most through it.
        const QStringList refused = p.out.lines().filter(" refused: the lower-machine link changed hands too often");
        QVERIFY2(refused.size() == 1, qPrintable(p.out.lines().join('\n')));
        const std::vector<LowerSimEvent> frames = back.frames();
        std::vector<QByteArray> commands;
        for (const LowerSimEvent& f : frames)
            commands.push_back(f.command);
        QCOMPARE(slice(commands, 0, 4), start_frames);
        QVERIFY(commands.size() >= 4 + 6);
        // Until the flood took it, the new link got every map in order.
        const std::vector<EmittedMap> maps = p.emitted();
        std::vector<size_t> on_new;
        for (const LowerSimEvent& f : frames)
            if (f.command == "da")
                on_new.push_back(std::hash<std::string_view>()(std::string_view(f.payload.constData(), size_t(f.payload.size()))));
        QVERIFY(on_new.size() >= 6);
        const std::vector<size_t> all = FaultPlant::map_hashes(maps, 0, maps.size());
        bool run_of_maps = false;
        for (size_t from = 0; from + on_new.size() <= all.size() && !run_of_maps; ++from)
            run_of_maps = std::equal(on_new.begin(), on_new.end(), all.begin() + long(from));
        QVERIFY(run_of_maps);
        // Only the operator's stop stopped the cameras.
        QCOMPARE(int(p.out.lines().count(">>> capture thread stopped successfully")), stops_before + 1);
        report_figures("connects while sorting", {{"maps on the newest link", QString::number(on_new.size())}});
    }

    // A second client connects and closes at once, 20 times a second, while
    // the lower machine sorts: the cameras never stop or start again (their
    // own record and the belt under their block IDs), maps are made all the
    // while, the flood is held to the limit and its refusals counted and
    // said, and the lower machine has the link again after it.
    void a_flood_of_short_connections_stops_no_camera()
    {
        RgbFrameLog rgb_frames;
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        const int spectral_starts = camera_commands(pvsim::spectral_mac, "AcquisitionStart");
        const int rgb_starts = camera_commands(pvsim::rgb_mac, "AcquisitionStart");
        const int spectral_stops = camera_commands(pvsim::spectral_mac, "AcquisitionStop");
        const int rgb_stops = camera_commands(pvsim::rgb_mac, "AcquisitionStop");
        QVERIFY(spectral_starts >= 1 && rgb_starts >= 1);
        const int lower_connects_before = p.lower->count(LowerSimEvent::Connected);

        // Windows of three frames of the belt, at whatever pace it runs
        // (a second at least).
        const int windows = 5;
        std::vector<size_t> maps_per_window;
        QElapsedTimer flooding;
        ConnectFlood flood(w.tcp_server->serverPort(), 20);
        flooding.start();
        for (int i = 0; i < windows; ++i) {
            const size_t before = p.emitted_count();
            const uint64_t frames_then = p.spectral_frames();
            QElapsedTimer window;
            window.start();
            QVERIFY(loop_until([&] { return p.spectral_frames() >= frames_then + 3 && window.elapsed() >= 1000; },
                               120000));
            maps_per_window.push_back(p.emitted_count() - before);
        }
        flood.stop();
        const qint64 flood_ms = flooding.elapsed();
        const int made = flood.made;
        QVERIFY2(made >= flood_ms / 1000 * 10, qPrintable(QString("%1 connects").arg(made)));

        // The lower machine, retrying, has the link again once the limit
        // refills, and maps reach it.
        QVERIFY(loop_until([&] {
            return p.lower->is_connected() && w.lower_socket &&
                   w.lower_socket->state() == QAbstractSocket::ConnectedState &&
                   w.ui->lab_lowermachine_isconnect->styleSheet() == lamp_green &&
                   FaultPlant::map_hashes(p.received_on(p.lower->count(LowerSimEvent::Connected))).size() >= 3;
        }, 30000));
        const int last = p.lower->count(LowerSimEvent::Connected);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QVERIFY(w.running);
        // Every refusal said: the first of the flood at once, the rest in
        // the summary once the port is quiet for 2 s.
        QVERIFY(loop_until([&] { return p.out.lines().filter(" more connections refused in ").size() >= 1; }, 10000));
        p.stop_sorting();
        QVERIFY(p.drain());

        QCOMPARE(camera_commands(pvsim::spectral_mac, "AcquisitionStart"), spectral_starts);
        QCOMPARE(camera_commands(pvsim::rgb_mac, "AcquisitionStart"), rgb_starts);
        // The operator's stop only.
        QCOMPARE(camera_commands(pvsim::spectral_mac, "AcquisitionStop"), spectral_stops + 1);
        QCOMPARE(camera_commands(pvsim::rgb_mac, "AcquisitionStop"), rgb_stops + 1);
        // The belt under the RGB frames the maps carried (a frame whose data
        // the ring let go, as a slow machine's do, is not among them).
        QVERIFY(rgb_frames.size() >= 2);
        const QString gaps = rgb_frames.gaps();
        QVERIFY2(gaps.isEmpty(), qPrintable(gaps));
#if !defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer the exchange runs frames behind the belt, and
        // each connection the flood gets in counts its slots from its own
        // "st": the places before it make no map, and a window may pass
        // without one. At the belt's pace maps go out all the while.
        for (size_t i = 0; i < maps_per_window.size(); ++i)
            QVERIFY2(maps_per_window[i] > 0, qPrintable(QString("no map in window %1 of the flood").arg(i)));
        QCOMPARE(count_starting(p.out.lines(), "*** no valve map for a second"), 0);
#endif

        // Each connect got its line; those refused are all counted.
        const int connects = made + p.lower->count(LowerSimEvent::Connected) - lower_connects_before;
        QCOMPARE(int(p.out.lines().count("new connection to lower machine!")), 1 + connects);
        const QStringList first_refusals = p.out.lines().filter(" refused: the lower-machine link changed hands too often");
        QVERIFY(!first_refusals.isEmpty());
        int refused = int(first_refusals.size());
        for (const QString& line : p.out.lines().filter(" more connections refused in "))
            refused += line.section(' ', 1, 1).toInt();
        const QString since_start = p.out.lines().filter(" more connections refused in ").last();
        QCOMPARE(refused, since_start.section("; ", 1).section(' ', 0, 0).toInt());
        // Taken: at most the burst and one per refill, and the lower machine's last.
        const int taken = connects - refused;
        QVERIFY2(taken >= 2 && taken <= 3 + int(flood_ms / 2000) + 2,
                 qPrintable(QString("%1 taken in %2 ms").arg(taken).arg(flood_ms)));
        // Each loss of the link said once, however many maps it dropped.
        QVERIFY(p.out.lines().count(link_down_line) <= taken);

        // The lower machine's last link: the start frames, then a run of the
        // maps as they were made.
        const std::vector<QByteArray> commands = p.commands_on(last);
        QCOMPARE(slice(commands, 0, 4), start_frames);
        const std::vector<size_t> on_last = FaultPlant::map_hashes(p.received_on(last));
        const std::vector<EmittedMap> maps = p.emitted();
        QVERIFY(on_last.size() >= 3);
        QCOMPARE(on_last, FaultPlant::map_hashes(maps, maps.size() - on_last.size(), maps.size()));

        QString per_window;
        for (size_t n : maps_per_window)
            per_window += (per_window.isEmpty() ? "" : " ") + QString::number(n);
        report_figures("flood of short connections",
                       {{"connects", QString::number(connects)},
                        {"refused", QString::number(refused)},
                        {"taken", QString::number(taken)},
                        {"maps made per window of three frames", per_window},
                        {"RGB frames placed", QString::number(rgb_frames.size())}});
    }

    // A lower machine with a small receive window that reads far faster than
    // maps come, while "连续测试" holds the GUI thread for 1.5 s mid-run: the
    // maps that queued meanwhile all go out, in order, and the link stays up.
    void a_held_gui_thread_is_no_stall()
    {
        PlantOptions options;
        options.lower_receive_buffer_bytes = 4096;
        const double maps_per_second = fault_line_rate / 1024.0;
        options.lower_read_bytes_per_second = int64_t(17 * maps_per_second * 32776);
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);

        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        const size_t before_hold = p.emitted_count();
        // Long enough for several maps to queue behind the held thread.
        plant.valve_repeat_step_ms = 15;
        QElapsedTimer held;
        held.start();
        w.ui->btn_send_single_long->click();
        const qint64 held_ms = held.elapsed();
        const qint64 woke_ms = p.now_ms();
        const size_t queued = p.emitted_count() - before_hold;
        QVERIFY(p.wait_for_maps(p.emitted_count() + 6));
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        p.stop_sorting();
        QVERIFY(p.drain());

        QCOMPARE(p.out.lines().count(link_down_line), 0);
        QCOMPARE(count_starting(p.out.lines(), "*** lower machine"), 0);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        const std::vector<EmittedMap> maps = p.emitted();
        const std::vector<ReceivedFrame> link = p.received_on(1);
        QCOMPARE(FaultPlant::map_hashes(link), FaultPlant::map_hashes(maps, 0, maps.size()));
        std::vector<QByteArray> commands = p.commands_on(1);
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("te")), 100L);
        QCOMPARE(p.lower->count(LowerSimEvent::Malformed), 0);
        QCOMPARE(p.lower->count(LowerSimEvent::Disconnected), 0);
        // The last map that queued during the hold, as the lower machine saw it.
        qint64 caught_up_ms = -1;
        size_t seen = 0;
        for (const ReceivedFrame& frame : link)
            if (frame.command == "da" && ++seen == before_hold + queued)
                caught_up_ms = frame.ms - woke_ms;

        report_figures("GUI thread held",
                       {{"held ms", QString::number(held_ms)},
                        {"maps queued while held", QString::number(queued)},
                        {"lower machine caught up after ms", QString::number(caught_up_ms)},
                        {"maps in all", QString::number(maps.size())}});
    }
};

QTEST_MAIN(TestLowerFaults)
#include "test_lower_faults.moc"
