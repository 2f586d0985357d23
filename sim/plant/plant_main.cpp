// The whole machine on the simulated plant, in one command: the program
// through its own Widget with every endpoint on loopback or in a working
// directory of its own and the power commands recorded, every peer a
// separate process (classifier, lower machine, monitor, PLC on a
// pseudo-terminal), the cameras on the stand-in library's simulated network.
// A driver takes the references, sorts through the monitor, ends through the
// monitor, and the run ends with a sorting report. See plant_options.cpp.

#include "belt/realism.h"
#include "loopback_plant.h"
#include "pipeline/shared_frames.h"
#include "pair_recorder.h"
#include "pair_recording.h"
#include "peer_process.h"
#include "settings/plant.h"
#include "plant_console.h"
#include "plant_driver.h"
#include "plant_files.h"
#include "plant_options.h"
#include "plant_peers.h"
#include "plant_report.h"
#include "shadow_summary.h"
#include "widget.h"

#include <PvSim.h>

#include <QApplication>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

// A new thread inherits the mask of the thread that creates it, so one call in main covers every
// thread started later. A blocked signal stays pending until it is read.
void block_stop_signals_everywhere()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

// An empty path stays empty because emptiness has a meaning later: a temporary working directory,
// or no values file. A path that is already absolute comes back as it is.
QString absolute(const QString& start_dir, const std::string& path)
{
    return path.empty() ? QString() : QDir(start_dir).absoluteFilePath(QString::fromStdString(path));
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists, so the driver alone takes them.
    block_stop_signals_everywhere();
    // A peer a fault has ended is told things all the same: its closed pipe
    // is an error, not the launcher's end.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> problems;
    PlantOptions options = parse_plant_options(std::vector<std::string>(argv + 1, argv + argc), &problems);
    if (!problems.empty()) {
        for (const std::string& p : problems)
            std::fprintf(stderr, "sorter_plant: %s\n", p.c_str());
        std::fputs(plant_usage, stderr);
        std::fputs("sorter_plant --help also lists the faults of --faults\n", stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(plant_help().c_str(), stdout);
        return 0;
    }
    if (options.offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    const QString start_dir = QDir::currentPath();
    const QString report_path = absolute(start_dir, options.report);
    const QString values_path = absolute(start_dir, options.values);
    options.screenshots = absolute(start_dir, options.screenshots).toStdString();

    std::unique_ptr<QTemporaryDir> temp;
    QString dir = absolute(start_dir, options.workdir);
    if (dir.isEmpty()) {
        temp = std::make_unique<QTemporaryDir>(QDir::temp().filePath("sorter-plant-XXXXXX"));
        dir = temp->path();
    }
    QDir().mkpath(dir);
    QDir::setCurrent(dir);
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QDir().mkpath("runtime");
        QFile::setPermissions("runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QDir("runtime").absolutePath().toUtf8());
    }
    plant_say("working directory " + dir.toStdString());
    prepare_working_directory(SORTER_SOURCE_DIR);
    if (options.thresholds) {
        const auto [spectral, rgb] = *options.thresholds;
        if (!set_parameter_thresholds(spectral, rgb)) {
            plant_complain("cannot write the thresholds into " + dir.toStdString() + "/parameter");
            return 1;
        }
        plant_say("thresholds " + std::to_string(spectral) + " (spectral), " + std::to_string(rgb) +
                  " (RGB) in ./parameter");
    }
    // A working directory used before: its last run's logs and maps would
    // mix with this run's in the report.
    for (const char* old : {"valve_maps", "classifier.log", "lower_machine.log", "plc.log"})
        QFile::remove(old);
    if (options.classifier == "python" && options.classifier_command.empty()) {
        std::string why;
        const std::string python = python_with_numpy(SORTER_PYTHON3, &why);
        if (python.empty()) {
            plant_complain(why);
            return 1;
        }
        options.python = python;
    }

    PlantPeers peers(dir.toStdString());
    PowerCommandLog power_log;
    std::string error;
    if (!peers.start_before_program(&error)) {
        plant_complain(error);
        return 1;
    }
    point_plant_at_loopback(dir.toStdString(), &power_log, peers.monitor_port());
    if (options.shared_frames) {
        // Before the cameras make their frame rings.
        shared_frames_dir = "/dev/shm";
        qputenv("SORTER_SHARED_FRAMES", "1");
    }
    plant.serial_device = peers.plc_device();
    auto record = plant.run_shell_command;
    plant.run_shell_command = [record](const std::string& command) {
        record(command);
        plant_say("the machine would now run \"" + command + "\"");
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return 0;
    };
    // The classifier's time budget a pair follows the belt's speed.
    qputenv("SORTER_LINE_RATE", QByteArray::number(options.line_rate));
    if (!peers.start_classifier(read_parameter_record(), options, start_dir.toStdString(), &error)) {
        plant_complain(error);
        return 1;
    }
    belt::SceneOptions scene_options;
    scene_options.realistic = options.realistic;
    pvsim::set_scene(options.seed, scene_options);
    pvsim::encoder_set_rate(options.line_rate);
    if (options.realistic) {
        pvsim::encoder_set_jitter(belt::realism::speed_jitter, belt::realism::speed_jitter_period_s);
        plant_say("the realistic belt");
    }
    std::unique_ptr<PairRecording> recording;
    if (!options.record.empty()) {
        const ParameterRecord settings = read_parameter_record();
        RecordingSettings r;
        r.dir = absolute(start_dir, options.record).toStdString();
        r.every = options.record_every;
        r.limit_bytes = uint64_t(options.record_limit_mb) << 20;
        r.belt = options.realistic ? "realistic" : "clean";
        r.seed = options.seed;
        r.line_rate = options.line_rate;
        r.threshold_spectral = settings.threshold;
        r.threshold_rgb = settings.threshold_rgb;
        r.padding = settings.padding;
        r.bands = parse_int_list(settings.valid);
        r.sensor_rows = sensor_rows_of_bands(parse_int_list(settings.mroi), r.bands);
        recording = std::make_unique<PairRecording>();
        if (!recording->start(r, pvsim::scene(), &error)) {
            plant_complain(error);
            return 1;
        }
        plant_say("recording every " + std::to_string(r.every) + ". pair into " + r.dir + " up to " +
                  std::to_string(options.record_limit_mb) + " MB");
    }
    pvsim::set_view(belt::View::Belt);

    const auto counters_before = read_counters();
    PairRecorder recorder;
    recorder.install(recording.get());
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    auto widget = std::make_unique<Widget>();
    widget->show();
    if (!peers.start_lower_machine(widget->tcp_server->serverPort(), &error)) {
        plant_complain(error);
        return 1;
    }

    PlantDriver driver(*widget, peers.monitor(), options, peers.maps_path());
    driver.watch_classifier([&peers] { return peers.classifier_ended(); });
    driver.use_peers(peers);
    driver.start();
    app.exec();
    driver.program_ended();
    driver.join();

    PlantCounts counts = collect_plant_counts(*widget);
    counts.spectral_lines_lost = driver.spectral_lines_lost();
    counts.rgb_lines_lost = driver.rgb_lines_lost();
    widget.reset();
    PairRecorder::uninstall();
    peers.stop_all();
    if (recording) {
        recording->set_model(read_model_line(peers.classifier_log()));
        plant_say(recording->finish());
    }

    RunFacts facts;
    facts.belt_seconds = driver.belt_seconds();
    facts.line_rate = options.line_rate;
    facts.monitor_lamp_seconds = driver.monitor_lamp_seconds();
    const auto counters_after = read_counters();
    if (counters_before && counters_after) {
        facts.lamp_seconds_before = counters_before->lamp_seconds;
        facts.lamp_seconds_after = counters_after->lamp_seconds;
        facts.run_seconds_before = counters_before->run_seconds;
        facts.run_seconds_after = counters_after->run_seconds;
    }
    facts.classify_ns = read_classify_times(peers.classifier_log());
    facts.resident_kib = driver.resident_kib();
    facts.stop_ns = driver.stop_ns();
    RunLabels labels;
    labels.seed = options.seed;
    labels.realistic = options.realistic;
    labels.model = read_model_line(peers.classifier_log());
    labels.shadow_cells = peers.classifier_log() + ".shadow-cells";
    labels.padding = read_parameter_record().padding;
    if (labels.model.empty() && options.classifier_command.empty() && options.classifier != "python")
        labels.model = "classifier_sim --mode " + options.classifier + " (built in)";
    else if (labels.model.empty())
        labels.model = "not told by the classifier";
    const std::string shadow = shadow_text(read_shadow_lines(read_lines_of(peers.classifier_log())),
                                           pair_budget_ms(options.line_rate));
    const bool written = write_plant_report(recorder.origins(), peers.maps_path(), peers.lower_log(), counts, facts,
                                            labels, shadow,
                                            report_path.toStdString(), values_path.toStdString());
    const bool ok = driver.ok() && written;
    if (!ok && temp) {
        temp->setAutoRemove(false);
        plant_say("the working directory " + dir.toStdString() + " is kept for a look");
    }
    return ok ? 0 : 1;
}
