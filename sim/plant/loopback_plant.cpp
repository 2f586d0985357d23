#include "loopback_plant.h"

#include "settings/plant.h"

void PowerCommandLog::add(const std::string& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
}

std::vector<std::string> PowerCommandLog::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

static constexpr int short_pause_ms = 10;

void point_plant_at_loopback(const std::string& dir, PowerCommandLog* log, uint16_t monitor_port)
{
    plant.serial_device = dir + "/ttyPLC";
    plant.monitor_host = "127.0.0.1";
    plant.monitor_fallback_host = "127.0.0.1";
    // Port 1 on loopback refuses at once when no monitor is wanted.
    plant.monitor_port = monitor_port ? monitor_port : 1;
    plant.lower_port = 0;
    // The simulated lower machine connects from loopback: every run and test
    // goes through the allow-list the real machine should have.
    plant.lower_machine_addresses = {"127.0.0.1"};
    plant.img_fifo = dir + "/tqimg.fifo";
    plant.rgb_fifo = dir + "/tqrgb.fifo";
    plant.mask_fifo = dir + "/tqmask.fifo";
    plant.mask_rgb_fifo = dir + "/tqmask_rgb.fifo";
    // Nothing on the simulated plant moves a motor or a relay: the pauses
    // only keep them apart.
    plant.monitor_fallback_pause_ms = short_pause_ms;
    plant.monitor_power_off_pause_ms = short_pause_ms;
    plant.shut_down_pause_ms = short_pause_ms;
    plant.error_restart_pause_ms = short_pause_ms;
    plant.shutter_move_pause_ms = short_pause_ms;
    plant.frame_retrieve_timeout_ms = 100;
    plant.valve_repeat_step_ms = 1;
    plant.plc_pause_permille = 10;
    // Kept at the real machine's limit: a test that needs a shorter one
    // sets it, and the next plant starts from the real one again.
    plant.classifier_late_after_pairs = PlantEndpoints().classifier_late_after_pairs;
    plant.run_shell_command = [log](const std::string& command) {
        if (log)
            log->add(command);
        return 0;
    };
}
