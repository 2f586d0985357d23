#pragma once
// The machine's fixed peers, in one process-wide record. The defaults are the
// built-in values of the real machine and main() leaves them alone; tests and
// the simulated plant point every entry at loopback, free ports, temporary
// paths and a recording shell runner before they create the Widget.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PlantEndpoints {
    std::string serial_device = "/dev/ttyS0";

    // The two GigE Vision cameras: found by MAC, given these addresses
    // before the program connects to them.
    struct CameraAddress {
        std::string mac;
        std::string ip;
        std::string mask;
        std::string gateway;
    };
    CameraAddress spectral_camera_address{"70:f8:e7:b0:07:c4", "192.168.123.3", "255.255.255.0", "192.168.123.1"};
    CameraAddress rgb_camera_address{"00:26:ac:a1:00:9d", "192.168.15.105", "255.255.255.0", "192.168.15.1"};

    std::string monitor_host = "192.168.11.4";
    std::string monitor_fallback_host = "192.168.10.4";
    uint16_t monitor_port = 9001;
    // Bound on each start-up connection wait, so an absent monitor whose host
    // drops the attempt never holds the window back for the OS time-out.
    int monitor_connect_timeout_ms = 3000;

    uint16_t lower_port = 13452;
    // The lower machine's own addresses, canonical (canonical_address);
    // empty: any client is taken, as the machine always did.
    std::vector<std::string> lower_machine_addresses;
    // Why a list that was set (or may have been: the file could not be read
    // whole) cannot be known; non-empty refuses every client.
    std::string lower_machine_addresses_fault;

    std::string img_fifo = "/tmp/tqimg.fifo";
    std::string rgb_fifo = "/tmp/tqrgb.fifo";
    std::string mask_fifo = "/tmp/tqmask.fifo";
    std::string mask_rgb_fifo = "/tmp/tqmask_rgb.fifo";
    // The four pipes under their own names in `directory` (an installed
    // machine's, which only the program and its classifier may enter).
    void put_pipes_in(const std::string& directory);

    // The fixed pauses of the machine's procedures, in ms. The real machine
    // needs them (the shutter motor, the PLC's relays, peers that go away);
    // the simulated plant has nothing that needs the time.
    int monitor_fallback_pause_ms = 1000;    // before waiting on the fallback host
    int monitor_power_off_pause_ms = 2000;   // after stopping, before the power-off notice
    int shut_down_pause_ms = 1000;           // notice sent, before poweroff/reboot
    int error_restart_pause_ms = 1000;       // cameras stopped, before they start again
    int shutter_move_pause_ms = 1000;        // after each move of the spectral shutter
    // Each capture loop's wait for a filled buffer; a stop waits one at most.
    int frame_retrieve_timeout_ms = 1000;
    int valve_repeat_step_ms = 50;           // between the frames of a long valve test
    // The PLC sequences' pauses, per thousand of their own lengths: 1000 plays
    // them as written, 0 leaves them out.
    int plc_pause_permille = 1000;
    // How long each try of a coil write waits for the PLC's answer.
    int plc_response_timeout_ms = 1000;
    // Frame pairs that may wait behind one the classifier holds before its
    // map is given up (SendThread::late_after_pairs); -1: as the lower
    // machine's delay allows, set at each start (valve_deadline.h).
    int classifier_late_after_pairs = -1;

    // Runs "poweroff" and "reboot"; returns the shell's status.
    std::function<int(const std::string& command)> run_shell_command = default_shell_runner;

    static int default_shell_runner(const std::string& command);
};

extern PlantEndpoints plant;
