#pragma once
// The machine's fixed peers, in one process-wide record. The defaults are the
// built-in values of the real machine and main() leaves them alone; tests and
// the simulated plant point every entry at loopback, free ports, temporary
// paths and a recording shell runner before they create the Widget.

#include <cstdint>
#include <functional>
#include <string>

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

    std::string img_fifo = "/tmp/tqimg.fifo";
    std::string rgb_fifo = "/tmp/tqrgb.fifo";
    std::string mask_fifo = "/tmp/tqmask.fifo";
    std::string mask_rgb_fifo = "/tmp/tqmask_rgb.fifo";

    // Runs "poweroff" and "reboot"; returns the shell's status.
    std::function<int(const std::string& command)> run_shell_command = default_shell_runner;

    static int default_shell_runner(const std::string& command);
};

extern PlantEndpoints plant;
