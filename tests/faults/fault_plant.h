#pragma once

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/spectral_frames.h"
// The whole machine on the simulated plant, with the records a fault test
// needs: every valve map the exchange emitted (and whether it was one of the
// all-zero maps of an unclassified pair), every frame the lower machine
// received on which connection, the frames each camera completed, and the
// reference and settings files as they were before the fault.

#include "app_fixture.h"
#include "lower_machine_sim.h"
#include "monitor_sim.h"
#include "plc_slave.h"

#include <QMap>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The belt's line rate: nominal, slower under the sanitizers, which slow the
// instrumented pipeline several times over.
constexpr double fault_line_rate = FAULT_LINE_RATE;

// Regions 0+100 and 200+50 of the default settings: 150 rows.
constexpr int plant_height = 150;
inline const QByteArray plant_sys_parameter = "100\n1234\n200\n";

struct PlantOptions {
    QByteArray parameter = default_parameter_file;
    QByteArray sys_parameter = plant_sys_parameter;
    // Null: the file is not written.
    QByteArray black = QByteArray(plant_height * 4096, '\0');
    QByteArray white = QByteArray(plant_height * 4096, '\0');
    bool with_monitor = false;
    int lower_receive_buffer_bytes = 0;
    int64_t lower_read_bytes_per_second = 0;   // 0: as fast as maps come
    // Pairs that may wait behind one the classifier holds; 0 keeps the
    // real machine's limit.
    int late_after_pairs = 0;
    // Extra options of the first classifier process.
    QStringList classifier_options;
    // Another classifier in classifier_sim's place: its program and
    // arguments, "{dir}" in them the plant's working directory (where the
    // pipes are); the options above follow them.
    QString classifier_program;
    QStringList classifier_arguments;
};

struct EmittedMap {
    size_t hash = 0;
    bool zero_bytes = false;
    bool unclassified = false;   // one of the exchange's zero maps
    // Marks only where the map before owed padding: per channel a run from
    // row 0, on a channel the map before marks in its last row.
    bool carries_only = false;
    qint64 ms = 0;               // since the plant came up
    bool of_ended_run = false;   // not sent: its run had ended when it was taken
};

struct ReceivedFrame {
    int connection = 0;
    QByteArray command;
    size_t hash = 0;             // "da" only
    bool zero_bytes = false;     // "da" only
    uint64_t fnv1a = 0;          // "da" only: FNV-1a 64 of the map, as classifier_sim --log-maps tells it
    qint64 ms = 0;
};

// The maps a classifier_sim run with --log-maps says its answers make, in
// the order it answered.
std::vector<uint64_t> answered_maps(const QStringList& classifier_log);

// The lower machine's maps laid against the classifier's answers: each answer
// is the next map equal to it with only all-zero maps (pairs not classified)
// on the way; an answer with no such map made none (a frame a stop cut
// short) and is counted in `unplaced`. `pattern` has one letter per map
// received: A an answer, Z a zero map no answer made. `error` tells the
// first map that is neither.
struct AnswerMatch {
    QString pattern;
    std::vector<int> placed;     // per answer, the index of its map (-1: none)
    int unplaced = 0;
    QString error;
};
AnswerMatch match_answers(const std::vector<ReceivedFrame>& frames, const std::vector<uint64_t>& answers);

// The map flags as a string, one letter per map: C classified, Z an
// unclassified pair's zero map; runs of letters make patterns easy to check.
QString map_pattern(const std::vector<EmittedMap>& maps);
// The same pattern with each run squeezed to one letter ("CCZZZC" -> "CZC").
QString squeezed(const QString& pattern);

class FaultPlant {
public:
    explicit FaultPlant(PlantOptions options = PlantOptions());
    ~FaultPlant();
    FaultPlant(const FaultPlant&) = delete;
    FaultPlant& operator=(const FaultPlant&) = delete;

    // Everything came up: cameras, PLC, classifier linked, lower machine
    // (and monitor) connected. `why` says what did not.
    bool ready() const { return why.isEmpty(); }
    QString why;

    Widget& widget() { return *app.widget; }
    qint64 now_ms() const;

    // Classifier processes, each with a log file of its own (run 1, 2, ...).
    bool start_classifier(const QStringList& options = QStringList());
    void kill_classifier();
    QStringList classifier_log(int run) const;
    int classifier_runs() const { return classifier_run; }

    // The sorting buttons, with the event loop run afterwards.
    void start_sorting();
    void stop_sorting();
    // Waits until the exchange has emitted `n` maps in all.
    bool wait_for_maps(size_t n, int timeout_ms = 30000);
    // Waits until no map has been emitted for `quiet_ms` and everything
    // emitted while the link was up has reached the lower machine.
    // Sooner once the cameras stopped and no frame waits: after three times
    // the usual (median) time between two maps, or a moment once every pair
    // published has its map.
    bool drain(int quiet_ms = 1500, int timeout_ms = 30000);
    qint64 median_map_gap_ms() const;

    // The maps the program sent on (those of a run that had ended left out).
    std::vector<EmittedMap> emitted() const;
    // Maps the program made but did not send: their run had ended (the last
    // pairs of a run, answered after its stop).
    size_t maps_of_ended_runs() const;
    // Of those, the classified ones: answers that made a map not sent.
    int classified_maps_of_ended_runs() const;
    size_t emitted_count() const;
    std::vector<ReceivedFrame> received() const;
    // The received frames of one connection, and the hashes of its maps.
    std::vector<ReceivedFrame> received_on(int connection) const;
    std::vector<QByteArray> commands_on(int connection) const;
    static std::vector<size_t> map_hashes(const std::vector<ReceivedFrame>& frames);
    static std::vector<size_t> map_hashes(const std::vector<EmittedMap>& maps, size_t from, size_t to);

    // Frames completed by each camera's capture thread so far.
    // Frames the cameras published, those that found no slot included.
    uint64_t spectral_frames() const
    {
        return (::spectral_frames ? ::spectral_frames->ring().published_count() : 0) - spectral_base;
    }
    uint64_t rgb_frames() const { return (::rgb_frames ? ::rgb_frames->published_count() : 0) - rgb_base; }

    // Reference and settings files as they were when the plant came up;
    // the names of those that differ now.
    QStringList changed_files() const;

private:
    uint64_t spectral_base = 0;
    uint64_t rgb_base = 0;

public:
    QByteArray file_at_start(const QString& name) const { return files_at_start.value(name); }

    int coil_failures() const;

    // The maps against the classifiers' own logs, whatever pace the machine
    // kept: every map of an unclassified pair is all zero but for the padding
    // the map before owed to it, and the others
    // are exactly the pairs the classifiers answered ("pair ..." lines) less
    // those whose answer made no map. Empty when so, else what is wrong.
    QString check_maps_against_logs() const;

    AppFixture app;
    StdoutCapture out;
    PlcSlave plc;
    std::unique_ptr<MonitorSim> monitor;
    std::unique_ptr<LowerMachineSim> lower;
    std::unique_ptr<QProcess> classifier;
    QString classifier_program;
    QStringList classifier_arguments;

private:
    bool bring_up(const PlantOptions& options);
    void attach_recorders();

    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    int classifier_run = 0;
    QMap<QString, QByteArray> files_at_start;

    mutable std::mutex maps_mutex;
    std::vector<EmittedMap> maps;
    size_t maps_taken = 0;       // maps the program took to the lower machine
    uint64_t zero_maps_seen = 0;
    std::vector<uint8_t> last_row_before;   // of the map emitted before, 32 bytes
    std::vector<ReceivedFrame> frames;
};

// Runs a real event loop (QTest's waits sleep between passes, which slows
// work the program posts to itself to one step per pass) until `done` holds.
bool loop_until(const std::function<bool()>& done, int timeout_ms);

// "name: value" figures, one qInfo line per test.
void report_figures(const QString& scenario, const QList<QPair<QString, QString>>& figures);

// Lines of the console that start with `prefix`.
int count_starting(const QStringList& lines, const QString& prefix);

// The lamp and running counters booked by a stop: both grew by the same
// amount, line 2 kept. Empty when so, else what is wrong.
QString check_counters_booked(const QByteArray& before, const QByteArray& after);
