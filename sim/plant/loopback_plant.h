#pragma once
// Keeps the program off the host: every endpoint of the built-in record goes
// to loopback or into one directory, and the power commands are recorded
// instead of run.

#include <mutex>
#include <string>
#include <vector>

class PowerCommandLog {
public:
    void add(const std::string& command);
    std::vector<std::string> commands() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

struct LoopbackPlant {
    std::string dir;
    PowerCommandLog* power_log = nullptr;
};

// Pipes and the serial device go under `dir` (the serial device does not
// exist until a PLC peer provides one); the lower-machine server listens on a
// port the system picks; the monitor is looked for on loopback at
// `monitor_port` (0: nothing listens there, the link stays absent). The fixed
// pauses of the procedures shrink to a few ms; a test of a real length sets
// that one back to PlantEndpoints' default.
void point_plant_at_loopback(const std::string& dir, PowerCommandLog* log, uint16_t monitor_port = 0);
