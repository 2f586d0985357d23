#include "plant_peers.h"

#include "monitor_lines.h"
#include "pipeline/fifo_io.h"
#include "plant_console.h"
#include "settings/plant.h"
#include "plant_files.h"

#include <cstdlib>


namespace {

// For one line, not for the whole start: each read gets the full time anew.
constexpr int first_line_timeout_ms = 10000;

}  // namespace

bool PlantPeers::start_before_program(std::string* error)
{
    if (!plc_.start("PLC", PLC_SIM, {"--log", dir_ + "/plc.log"}, PeerProcess::Output::piped, error))
        return false;
    const auto device = plc_.read_line(first_line_timeout_ms);
    if (!device || device->empty()) {
        *error = "the PLC gave no pseudo-terminal";
        return false;
    }
    plc_device_ = *device;
    if (!start_monitor(0, error))
        return false;
    plant_say("PLC on " + plc_device_ + ", monitor on 127.0.0.1:" + std::to_string(monitor_port_));
    return true;
}

bool PlantPeers::start_monitor(uint16_t port, std::string* error)
{
    if (!monitor_.start("monitor", MONITOR_SIM, {"--port", std::to_string(port)}, PeerProcess::Output::piped, error))
        return false;
    while (auto line = monitor_.read_line(first_line_timeout_ms)) {
        const MonitorLine m = parse_monitor_line(*line);
        if (m.kind == MonitorLine::Listening) {
            monitor_port_ = m.port;
            return true;
        }
    }
    *error = "the monitor did not tell its port";
    return false;
}

bool PlantPeers::restart_monitor(std::string* error)
{
    monitor_.stop(true, 2000);
    if (!start_monitor(monitor_port_, error))
        return false;
    plant_say("a new monitor on 127.0.0.1:" + std::to_string(monitor_port_));
    return true;
}

bool PlantPeers::restart_classifier(std::string* error)
{
    if (classifier_program_.empty()) {
        *error = "no classifier was started";
        return false;
    }
    classifier_.stop(false, 2000);
    return classifier_.start("classifier", classifier_program_, classifier_args_, PeerProcess::Output::discarded,
                             error);
}

bool PlantPeers::start_classifier(const ParameterRecord& settings, const PlantOptions& options,
                                  const std::string& start_dir, std::string* error)
{
    for (const std::string* path : {&plant.img_fifo, &plant.rgb_fifo, &plant.mask_fifo, &plant.mask_rgb_fifo}) {
        const FifoCheck check = ensure_fifo(*path);
        if (check != FifoCheck::ok && check != FifoCheck::created) {
            *error = "cannot make the pipe " + *path;
            return false;
        }
    }
    const std::vector<int> mroi = parse_int_list(settings.mroi);
    const std::vector<int> valid = parse_int_list(settings.valid);
    if (const int outside = bands_outside_line(mroi, valid))
        plant_complain(std::to_string(outside) + " of the classifier's bands lie outside the line; they reach it as zeros");
    const std::string rows = join_numbers(sensor_rows_of_bands(mroi, valid));
    plant_say("classifier bands at sensor rows " + rows);
    std::string command = options.classifier_command;
    if (command.empty() && options.classifier == "python")
        command = python_scene_command(options.python.empty() ? SORTER_PYTHON3 : options.python);
    if (command.empty()) {
        classifier_program_ = CLASSIFIER_SIM;
        classifier_args_ = {"--img", plant.img_fifo, "--rgb", plant.rgb_fifo, "--mask", plant.mask_fifo,
                            "--mask-rgb", plant.mask_rgb_fifo, "--bands", std::to_string(valid.size()), "--mode",
                            options.classifier, "--rows", rows, "--log", classifier_log()};
        if (options.shared_frames)
            classifier_args_.push_back("--shared-frames");
    } else {
        plant_say("classifier: " + command);
        classifier_program_ = "/usr/bin/env";
        classifier_args_ = classifier_command_args(command, start_dir, dir_, classifier_log());
    }
    return classifier_.start("classifier", classifier_program_, classifier_args_, PeerProcess::Output::discarded,
                             error);
}

// env takes the NAME=value words as environment and runs the rest. In the shell's script "sh" is
// $0, the directory $1 and the command $2, so a directory with spaces needs no quoting, while eval
// still reads the command as shell text. If cd fails, the command does not run.
std::vector<std::string> classifier_command_args(const std::string& command, const std::string& start_dir,
                                                 const std::string& work_dir, const std::string& log)
{
    const char* python_path = std::getenv("PYTHONPATH");
    std::string kit_path = SORTER_PYTHON_DIR;
    // The kit goes first, so its modules are found before others of the same name. An empty
    // variable counts as unset; joined on, it would leave an empty entry after the colon.
    if (python_path && *python_path)
        kit_path += std::string(":") + python_path;
    // The command runs where the launcher was started, so a model next to
    // the user is found; the pipes and settings are the working directory's.
    return {"SORTER_PIPE_DIR=" + work_dir,
            "SORTER_PARAMETER=" + work_dir + "/parameter",
            "SORTER_CLASSIFIER_LOG=" + log,
            "SORTER_IMG_FIFO=" + plant.img_fifo,
            "SORTER_RGB_FIFO=" + plant.rgb_fifo,
            "SORTER_MASK_FIFO=" + plant.mask_fifo,
            "SORTER_MASK_RGB_FIFO=" + plant.mask_rgb_fifo,
            "PYTHONPATH=" + kit_path,
            "/bin/sh",
            "-c",
            "cd -- \"$1\" && eval \"$2\"",
            "sh",
            start_dir,
            command};
}

bool PlantPeers::start_lower_machine(uint16_t port, std::string* error)
{
    if (port == 0) {
        *error = "the program's lower-machine server does not listen";
        return false;
    }
    plant_say("lower machine to 127.0.0.1:" + std::to_string(port));
    return lower_.start("lower machine", LOWER_MACHINE_SIM,
                        {"--port", std::to_string(port), "--maps", maps_path(), "--log", lower_log()},
                        PeerProcess::Output::discarded, error);
}

// Runs twice in a normal run, once from main and once from the destructor, and also after a failed
// start, so stop() has to accept a peer that has ended or was not started.
void PlantPeers::stop_all()
{
    lower_.stop(true, 5000);
    classifier_.stop(false, 2000);
    monitor_.stop(true, 5000);
    plc_.stop(true, 5000);
}
