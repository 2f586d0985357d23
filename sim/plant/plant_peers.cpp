#include "plant_peers.h"

#include "monitor_lines.h"
#include "pipeline/fifo_io.h"
#include "plant_console.h"
#include "plant.h"
#include "plant_files.h"


namespace {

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
    if (!monitor_.start("monitor", MONITOR_SIM, {"--port", "0"}, PeerProcess::Output::piped, error))
        return false;
    while (auto line = monitor_.read_line(first_line_timeout_ms)) {
        const MonitorLine m = parse_monitor_line(*line);
        if (m.kind == MonitorLine::Listening) {
            monitor_port_ = m.port;
            plant_say("PLC on " + plc_device_ + ", monitor on 127.0.0.1:" + std::to_string(m.port));
            return true;
        }
    }
    *error = "the monitor did not tell its port";
    return false;
}

bool PlantPeers::start_classifier(const ParameterRecord& settings, const std::string& mode, std::string* error)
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
    return classifier_.start("classifier", CLASSIFIER_SIM,
                             {"--img", plant.img_fifo, "--rgb", plant.rgb_fifo, "--mask", plant.mask_fifo, "--mask-rgb",
                              plant.mask_rgb_fifo, "--bands", std::to_string(valid.size()), "--mode", mode,
                              "--rows", rows, "--log", classifier_log()},
                             PeerProcess::Output::discarded, error);
}

bool PlantPeers::start_lower_machine(uint16_t port, std::string* error)
{
    if (port == 0) {
        *error = "the program's lower-machine server does not listen";
        return false;
    }
    plant_say("lower machine to 127.0.0.1:" + std::to_string(port));
    return lower_.start("lower machine", LOWER_MACHINE_SIM,
                        {"--port", std::to_string(port), "--maps", maps_path(), "--log", dir_ + "/lower_machine.log"},
                        PeerProcess::Output::discarded, error);
}

void PlantPeers::stop_all()
{
    lower_.stop(true, 5000);
    classifier_.stop(false, 2000);
    monitor_.stop(true, 5000);
    plc_.stop(true, 5000);
}
