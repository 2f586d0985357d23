#include "fault_plant.h"

#include "camera/camera.h"
#include "camera/capture_thread.h"
#include "camera/rgb_camera.h"
#include "pipeline/send_thread.h"
#include "settings/plant.h"
#include "sim_socket.h"

#include <PvSim.h>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <string_view>

namespace {

// The signal hands over a bare pointer, so the recorder has to know the length of a map itself.
constexpr int map_bytes = 32768;
const QStringList watched_files{"parameter", "sys_parameter", "black", "white"};

// Good for comparing emitted with received maps within this process. std::hash need not give the
// same value in another program, so the classifier's log is matched through fnv1a_of.
size_t hash_of(const char* data, size_t size)
{
    return std::hash<std::string_view>()(std::string_view(data, size));
}

// 64-bit FNV-1a: the byte is mixed in before the multiplication, and the overflow wraps by design.
// The cast to uint8_t matters, since a negative char would otherwise change the upper bits and the
// result would no longer equal the logged hash.
uint64_t fnv1a_of(const char* data, size_t size)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ uint8_t(data[i])) * 0x100000001b3ull;
    return h;
}

// An empty range counts as all zero.
bool all_zero(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (data[i])
            return false;
    return true;
}

// The prefix keeps a file that happens to contain "<missing>" apart from one that does not exist.
// An empty file gives "file:", which again differs from a missing one.
QByteArray file_state(const WorkDir& dir, const QString& name)
{
    QFileInfo info(QDir(dir.path()).filePath(name));
    if (!info.exists())
        return "<missing>";
    if (info.isDir())
        return "<directory>";
    return "file:" + dir.read(name);
}

}  // namespace

// One letter for each map in order of emission: Z for an unclassified pair, C for a classified
// one. The letter follows the exchange's counter and not the bytes, so a classified map that is
// all zero is still a C.
QString map_pattern(const std::vector<EmittedMap>& maps)
{
    QString pattern;
    for (const EmittedMap& map : maps)
        pattern += map.unclassified ? 'Z' : 'C';
    return pattern;
}

// Takes the hashes from the log's pair lines in log order; lines of any other form are passed
// over. The pattern wants exactly 16 lower-case hex digits at the end of the line.
std::vector<uint64_t> answered_maps(const QStringList& classifier_log)
{
    static const QRegularExpression line("^pair \\d+ .* map ([0-9a-f]{16})$");
    std::vector<uint64_t> maps;
    for (const QString& text : classifier_log) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            maps.push_back(m.captured(1).toULongLong(nullptr, 16));
    }
    return maps;
}

// Walks frames and answers forward together, so order counts as well as content. For maps 0, 0, X,
// 0 and the single answer X the pattern is ZZAZ and X is placed at 2.
AnswerMatch match_answers(const std::vector<ReceivedFrame>& frames, const std::vector<uint64_t>& answers)
{
    AnswerMatch match;
    std::vector<const ReceivedFrame*> maps;
    for (const ReceivedFrame& frame : frames)
        if (frame.command == "da")
            maps.push_back(&frame);
    size_t at = 0;
    for (uint64_t answer : answers) {
        // Its map is the next one equal to it, past zero maps only.
        size_t next = at;
        // Stops at the first map that equals the answer or is not all zero. A differing map with
        // content may belong to a later answer, so it must not be skipped. An answer that is
        // itself all zero takes the first zero map it meets.
        while (next < maps.size() && maps[next]->fnv1a != answer && maps[next]->zero_bytes)
            ++next;
        // An answer without a map is noted as -1, and the position stays where it was, so the next
        // answer is still compared with the same map.
        if (next == maps.size() || maps[next]->fnv1a != answer) {
            match.placed.push_back(-1);
            ++match.unplaced;
            continue;
        }
        match.pattern += QString(int(next - at), 'Z') + 'A';
        match.placed.push_back(int(next));
        at = next + 1;
    }
    // What remains after the last placed answer should be zero maps only. The first one that is
    // not gives the error text; later ones do not overwrite it.
    for (; at < maps.size(); ++at) {
        if (!maps[at]->zero_bytes && match.error.isEmpty())
            match.error = QString("map %1 is neither an answer nor all zero").arg(at);
        match.pattern += 'Z';
    }
    return match;
}

// Reduces each run of equal letters to one, so CCCZZC becomes CZC. Tests can then compare the
// course of events without depending on how many maps each phase took.
QString squeezed(const QString& pattern)
{
    QString runs;
    for (QChar c : pattern)
        if (runs.isEmpty() || runs.back() != c)
            runs += c;
    return runs;
}

// A failed bring-up does not throw. The object still exists, with the reason in why, so a test has
// to look there before using the plant.
FaultPlant::FaultPlant(PlantOptions options) : app(options.parameter, options.sys_parameter, Cameras::present)
{
    if (!bring_up(options) && why.isEmpty())
        why = "the plant did not come up";
}

bool FaultPlant::bring_up(const PlantOptions& options)
{
    pvsim::encoder_set_rate(fault_line_rate);
    if (!options.black.isNull())
        app.dir.write("black", options.black);
    if (!options.white.isNull())
        app.dir.write("white", options.white);
    for (const QString& name : watched_files)
        files_at_start[name] = file_state(app.dir, name);
    classifier_program = options.classifier_program;
    classifier_arguments = options.classifier_arguments;

    if (plc.start() != 0) {
        why = "no pseudo-terminal for the PLC";
        return false;
    }
    plant.serial_device = plc.device_path();
    if (options.with_monitor) {
        MonitorSimConfig config;
        monitor = std::make_unique<MonitorSim>(config);
        if (monitor->start() != sim_ok || monitor->port() == 0) {
            why = "the monitor did not start";
            return false;
        }
        plant.monitor_port = monitor->port();
        plant.monitor_connect_timeout_ms = 3000;
    }

    if (options.late_after_pairs > 0)
        plant.classifier_late_after_pairs = options.late_after_pairs;
    Widget& w = app.make();
    // The frame rings outlive a Widget within one test process.
    spectral_base = ::spectral_frames ? ::spectral_frames->ring().published_count() : 0;
    rgb_base = ::rgb_frames ? ::rgb_frames->published_count() : 0;
    attach_recorders();
    if (!QTest::qWaitFor([] { return QFile::exists(QString::fromStdString(plant.mask_rgb_fifo)); }, 10000)) {
        why = "the exchange made no pipes";
        return false;
    }
    if (!start_classifier(options.classifier_options))
        return false;

    LowerSimConfig config;
    config.port = w.tcp_server->serverPort();
    config.keep_valve_maps = false;
    config.receive_buffer_bytes = options.lower_receive_buffer_bytes;
    config.read_bytes_per_second = options.lower_read_bytes_per_second;
    config.on_event = [this](const LowerSimEvent& event) {
        if (event.kind != LowerSimEvent::Frame)
            return;
        ReceivedFrame frame;
        frame.connection = event.connection;
        frame.command = event.command;
        if (event.command == "da") {
            frame.hash = hash_of(event.payload.constData(), size_t(event.payload.size()));
            frame.zero_bytes = all_zero(event.payload.constData(), size_t(event.payload.size()));
            frame.fnv1a = fnv1a_of(event.payload.constData(), size_t(event.payload.size()));
        }
        frame.ms = now_ms();
        std::lock_guard<std::mutex> lock(maps_mutex);
        frames.push_back(frame);
    };
    lower = std::make_unique<LowerMachineSim>(config);
    if (lower->start() != sim_ok || !lower->wait_for_connections(1, 10000)) {
        why = "the lower machine did not connect";
        return false;
    }
    if (!QTest::qWaitFor([&] { return w.lower_socket != nullptr; }, 10000)) {
        why = "the lower machine's connection was not taken";
        return false;
    }
    if (options.with_monitor && !monitor->wait_for(MonitorSimEvent::Message, 1, 10000)) {
        why = "the monitor heard no start-up notice";
        return false;
    }
    if (!camera->is_up() || !rgb_camera->is_up()) {
        why = "a camera is down";
        return false;
    }
    return true;
}

namespace {

constexpr int map_rows = 1024;
constexpr int row_bytes = 32;   // 256 channels, one bit each

bool marked(const uint8_t* row, int channel)
{
    return row[channel / 8] & (1u << (channel % 8));
}

// A valve run that reaches the end of a frame goes on at the start of the
// next one: on channel c, rows 0..k-1 marked and no others, and only on a
// channel whose last row was marked in the map before.
bool only_carries(const uint8_t* map, const std::vector<uint8_t>& last_row_before)
{
    for (int channel = 0; channel < row_bytes * 8; ++channel) {
        const bool owed = !last_row_before.empty() && marked(last_row_before.data(), channel);
        bool run_open = true;
        for (int row = 0; row < map_rows; ++row) {
            const bool on = marked(map + row * row_bytes, channel);
            if (on && (!owed || !run_open))
                return false;
            run_open = run_open && on;
        }
    }
    return true;
}

}  // namespace

void FaultPlant::attach_recorders()
{
    Widget& w = widget();
    SendThread* exchange = w.send_thread;
    QObject::connect(
        exchange, &SendThread::send_valve_data, &w,
        [this, exchange](uint8_t* map) {
            EmittedMap entry;
            const char* bytes = reinterpret_cast<const char*>(map);
            entry.hash = hash_of(bytes, map_bytes);
            entry.zero_bytes = all_zero(bytes, map_bytes);
            entry.ms = now_ms();
            std::lock_guard<std::mutex> lock(maps_mutex);
            entry.carries_only = entry.zero_bytes || only_carries(map, last_row_before);
            last_row_before.assign(map + (map_rows - 1) * row_bytes, map + map_rows * row_bytes);
            const uint64_t zero_maps = exchange->zero_maps();
            entry.unclassified = zero_maps != zero_maps_seen;
            zero_maps_seen = zero_maps;
            maps.push_back(entry);
        },
        Qt::DirectConnection);
    valve_map_taken_hook = [this](bool of_ended_run) {
        std::lock_guard<std::mutex> lock(maps_mutex);
        if (maps_taken < maps.size())
            maps[maps_taken].of_ended_run = of_ended_run;
        ++maps_taken;
    };
}

FaultPlant::~FaultPlant()
{
    valve_map_taken_hook = nullptr;
    if (lower)
        lower->stop();
    if (monitor)
        monitor->stop();
    app.widget.reset();
    kill_classifier();
    plc.stop();
}

qint64 FaultPlant::now_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Also serves to restart after a fault: a classifier still running is killed first. Each run
// writes a log with its own number, so the answers of earlier runs remain available for
// check_maps_against_logs.
bool FaultPlant::start_classifier(const QStringList& options)
{
    kill_classifier();
    ++classifier_run;
    const QString log = QDir(app.dir.path()).filePath(QString("classifier-%1.log").arg(classifier_run));
    classifier = std::make_unique<QProcess>();
    classifier->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!classifier_program.isEmpty()) {
        // Works on a copy, because replaceInStrings changes the list in place and the "{dir}"
        // placeholder must still be there for the next start.
        QStringList arguments = classifier_arguments;
        classifier->start(classifier_program, arguments.replaceInStrings("{dir}", app.dir.path()) + options);
    } else {
        classifier->start(CLASSIFIER_SIM,
                      QStringList{"--img", QString::fromStdString(plant.img_fifo), "--rgb",
                                  QString::fromStdString(plant.rgb_fifo), "--mask",
                                  QString::fromStdString(plant.mask_fifo), "--mask-rgb",
                                  QString::fromStdString(plant.mask_rgb_fifo), "--bands", "3", "--log", log}
                          + options);
    }
    if (!classifier->waitForStarted(10000)) {
        why = "the classifier did not start";
        return false;
    }
    // A started process is not yet a linked one: the exchange must also have taken up the pipes,
    // and work sent before that would not be answered.
    if (!QTest::qWaitFor([this] { return widget().send_thread->classifier_connected(); }, 15000)) {
        why = "the exchange did not link to the classifier";
        return false;
    }
    return true;
}

// Ends the process without giving it a chance to close down in order, then waits up to 5 s for it
// to go. Does nothing if there is no classifier.
void FaultPlant::kill_classifier()
{
    if (!classifier)
        return;
    if (classifier->state() != QProcess::NotRunning) {
        classifier->kill();
        classifier->waitForFinished(5000);
    }
    classifier.reset();
}

QStringList FaultPlant::classifier_log(int run) const
{
    QString text = QString::fromUtf8(app.dir.read(QString("classifier-%1.log").arg(run)));
    QStringList lines = text.split('\n');
    // Splitting text that ends in a line break leaves an empty last item. Without its removal an
    // empty log would count as one line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The short wait after the click lets events that the handler queued be processed before the test
// goes on.
void FaultPlant::start_sorting()
{
    Widget& w = widget();
    w.show_page(1);
    w.ui->btn_start->click();
    QTest::qWait(1);
}

void FaultPlant::stop_sorting()
{
    widget().ui->btn_stop->click();
    QTest::qWait(1);
}

// n is the total since the plant came up, not the number of further maps. To wait for five more,
// pass the present count plus 5.
bool FaultPlant::wait_for_maps(size_t n, int timeout_ms)
{
    return QTest::qWaitFor([&] { return emitted_count() >= n; }, timeout_ms);
}

// The maps' recording times give one gap fewer than there are maps, so with fewer than two maps
// the result is 0. With an even number of gaps the upper middle one is taken: 10, 20, 30, 40 gives
// 30.
qint64 FaultPlant::median_map_gap_ms() const
{
    std::vector<qint64> gaps;
    {
        std::lock_guard<std::mutex> lock(maps_mutex);
        for (size_t i = 1; i < maps.size(); ++i)
            gaps.push_back(maps[i].ms - maps[i - 1].ms);
    }
    if (gaps.empty())
        return 0;
    std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

bool FaultPlant::drain(int quiet_ms, int timeout_ms)
{
    const qint64 deadline = now_ms() + timeout_ms;
    size_t last_emitted = emitted_count();
    size_t last_received = received().size();
    qint64 last_change = now_ms();
    while (now_ms() < deadline) {
        QTest::qWait(20);
        const size_t e = emitted_count();
        const size_t r = received().size();
        if (e != last_emitted || r != last_received) {
            last_emitted = e;
            last_received = r;
            last_change = now_ms();
            continue;
        }
        QTcpSocket* socket = widget().lower_socket;
        const bool pending = socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0;
        if (pending)
            continue;
        const qint64 quiet = now_ms() - last_change;
        if (quiet >= quiet_ms)
            return true;
        // Cameras stopped and no frame waiting: only the pair in the exchange
        // is left, which takes about as long as the pairs before it did.
        const bool cameras_stopped = camera && !camera->acquiring() && rgb_camera && rgb_camera->capture_thread &&
                                     !rgb_camera->capture_thread->isRunning();
        const bool rings_empty = (!::spectral_frames || ::spectral_frames->ring().waiting_count() == 0) &&
                                 (!::rgb_frames || ::rgb_frames->waiting_count() == 0);
        if (cameras_stopped && rings_empty && quiet >= std::max<qint64>(400, 3 * median_map_gap_ms()))
            return true;
        // Or every pair the cameras published has its map already: then
        // only the link's last bytes may still be on their way.
        const bool all_mapped = e >= std::min(spectral_frames(), rgb_frames());
        if (cameras_stopped && rings_empty && all_mapped && quiet >= 250)
            return true;
    }
    return false;
}

std::vector<EmittedMap> FaultPlant::emitted() const
{
    std::lock_guard<std::mutex> lock(maps_mutex);
    std::vector<EmittedMap> sent;
    for (const EmittedMap& m : maps)
        if (!m.of_ended_run)
            sent.push_back(m);
    return sent;
}

size_t FaultPlant::maps_of_ended_runs() const
{
    std::lock_guard<std::mutex> lock(maps_mutex);
    return size_t(std::count_if(maps.begin(), maps.end(), [](const EmittedMap& m) { return m.of_ended_run; }));
}

int FaultPlant::classified_maps_of_ended_runs() const
{
    std::lock_guard<std::mutex> lock(maps_mutex);
    return int(std::count_if(maps.begin(), maps.end(),
                             [](const EmittedMap& m) { return m.of_ended_run && !m.unclassified; }));
}

size_t FaultPlant::emitted_count() const
{
    std::lock_guard<std::mutex> lock(maps_mutex);
    return maps.size();
}

std::vector<ReceivedFrame> FaultPlant::received() const
{
    std::lock_guard<std::mutex> lock(maps_mutex);
    return frames;
}

std::vector<ReceivedFrame> FaultPlant::received_on(int connection) const
{
    std::vector<ReceivedFrame> selected;
    // Goes through a snapshot, so frames arriving meanwhile are not included. Connections are told
    // apart because the lower machine can connect again within one test.
    for (const ReceivedFrame& frame : received())
        if (frame.connection == connection)
            selected.push_back(frame);
    return selected;
}

std::vector<QByteArray> FaultPlant::commands_on(int connection) const
{
    std::vector<QByteArray> commands;
    for (const ReceivedFrame& frame : received_on(connection))
        commands.push_back(frame.command);
    return commands;
}

std::vector<size_t> FaultPlant::map_hashes(const std::vector<ReceivedFrame>& frames)
{
    std::vector<size_t> hashes;
    for (const ReceivedFrame& frame : frames)
        if (frame.command == "da")
            hashes.push_back(frame.hash);
    return hashes;
}

// The range excludes to and is cut at the number of maps, so a range past the end gives a shorter
// or empty list. The hashes come from the same function as those of received frames and can be
// compared directly.
std::vector<size_t> FaultPlant::map_hashes(const std::vector<EmittedMap>& maps, size_t from, size_t to)
{
    std::vector<size_t> hashes;
    for (size_t i = from; i < to && i < maps.size(); ++i)
        hashes.push_back(maps[i].hash);
    return hashes;
}

QStringList FaultPlant::changed_files() const
{
    QStringList changed;
    for (const QString& name : watched_files)
        if (file_state(app.dir, name) != files_at_start.value(name))
            changed << name;
    return changed;
}

int FaultPlant::coil_failures() const
{
    // Counts lines equal to this text as a whole; a longer line that merely contains it is not
    // counted.
    return const_cast<StdoutCapture&>(out).lines().count("write plc failed");
}

// Asks done at once, then every 20 ms while the event loop runs, and once more at the end, so a
// condition met just at the timeout still counts. done is called repeatedly and should have no
// side effects.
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

void report_figures(const QString& scenario, const QList<QPair<QString, QString>>& figures)
{
    QStringList parts;
    for (const auto& figure : figures)
        parts << figure.first + " " + figure.second;
    qInfo("FIGURE %s: %s", qPrintable(scenario), qPrintable(parts.join(", ")));
}

int count_starting(const QStringList& lines, const QString& prefix)
{
    int n = 0;
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            ++n;
    return n;
}

QString FaultPlant::check_maps_against_logs() const
{
    // Those of a run that ended too: the classifier answered them.
    std::vector<EmittedMap> all;
    {
        std::lock_guard<std::mutex> lock(maps_mutex);
        all = maps;
    }
    int classified = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].unclassified)
            ++classified;
        else if (!all[i].carries_only)
            return QString("map %1 is of an unclassified pair and holds more than the padding owed to it").arg(i);
    }
    int answered = 0;
    for (int run = 1; run <= classifier_run; ++run)
        for (const QString& line : classifier_log(run))
            answered += line.startsWith("pair ") ? 1 : 0;
    const int discarded = int(app.widget->send_thread->pairs_discarded());
    if (classified + discarded != answered)
        return QString("%1 classified maps and %2 answers discarded, but the classifier logged %3 pairs (pattern %4)")
            .arg(classified)
            .arg(discarded)
            .arg(answered)
            .arg(squeezed(map_pattern(all)));
    return QString();
}

QString check_counters_booked(const QByteArray& before, const QByteArray& after)
{
    const QList<QByteArray> b = before.split('\n');
    const QList<QByteArray> a = after.split('\n');
    // Three lines that each end in a line break split into four parts, the last of them empty.
    if (b.size() != 4 || a.size() != 4 || !a[3].isEmpty())
        return "not three lines: " + QString::fromUtf8(after);
    if (a[1] != b[1])
        return "line 2 changed to " + QString::fromUtf8(a[1]);
    bool ok1 = false, ok2 = false, ok3 = false, ok4 = false;
    const long long lamp = a[0].toLongLong(&ok1) - b[0].toLongLong(&ok2);
    const long long run = a[2].toLongLong(&ok3) - b[2].toLongLong(&ok4);
    if (!ok1 || !ok2 || !ok3 || !ok4)
        return "counters are not numbers: " + QString::fromUtf8(after);
    // From 100 and 7 to 131 and 38 both grow by 31 and pass. No growth at all passes too; a
    // counter that went back does not.
    if (lamp < 0 || run != lamp)
        return QString("lamp grew by %1, running by %2").arg(lamp).arg(run);
    return QString();
}
