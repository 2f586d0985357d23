#pragma once
// The simulated plant's peers, each a separate process with its log in the
// working directory: the PLC on a fresh pseudo-terminal and the monitor on a
// free loopback port before the program starts, the classifier once the
// pipes exist, the lower machine once the program's server listens.

#include "peer_process.h"
#include "plant_options.h"
#include "settings/settings_format.h"

#include <cstdint>
#include <string>
#include <vector>

// /usr/bin/env's arguments that run a classifier command through the shell
// from start_dir, with the pipes, the settings file and the log of the
// working directory in its environment.
std::vector<std::string> classifier_command_args(const std::string& command, const std::string& start_dir,
                                                 const std::string& work_dir, const std::string& log);

class PlantPeers {
public:
    explicit PlantPeers(std::string dir) : dir_(std::move(dir)) {}
    ~PlantPeers() { stop_all(); }

    bool start_before_program(std::string* error);
    // Makes the four pipes where the built-in record points, so the
    // classifier can open them before the program's exchange starts.
    // classifier_sim in the options' mode, or a classifier command run by
    // the shell from start_dir (--classifier python: the kit's example).
    bool start_classifier(const ParameterRecord& settings, const PlantOptions& options, const std::string& start_dir,
                          std::string* error);
    bool start_lower_machine(uint16_t port, std::string* error);
    // The classifier ended (if still there) and started again as before; a
    // new monitor on the same port. From the thread that started the peers.
    bool restart_classifier(std::string* error);
    bool restart_monitor(std::string* error);
    void stop_all();

    PeerProcess& monitor() { return monitor_; }
    PeerProcess& classifier() { return classifier_; }
    PeerProcess& lower_machine() { return lower_; }
    PeerProcess& plc() { return plc_; }
    // The classifier's process has ended (it failed to start its model, say).
    bool classifier_ended() { return classifier_.ended(); }
    uint16_t monitor_port() const { return monitor_port_; }
    const std::string& plc_device() const { return plc_device_; }
    std::string maps_path() const { return dir_ + "/valve_maps"; }
    std::string classifier_log() const { return dir_ + "/classifier.log"; }

private:
    bool start_monitor(uint16_t port, std::string* error);

    std::string dir_;
    std::string classifier_program_;
    std::vector<std::string> classifier_args_;
    PeerProcess plc_, monitor_, classifier_, lower_;
    uint16_t monitor_port_ = 0;
    std::string plc_device_;
};
