#include "loopback_plant.h"

#include "plant.h"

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

void point_plant_at_loopback(const std::string& dir, PowerCommandLog* log, uint16_t monitor_port)
{
    plant.serial_device = dir + "/ttyPLC";
    plant.monitor_host = "127.0.0.1";
    plant.monitor_fallback_host = "127.0.0.1";
    // Port 1 on loopback refuses at once when no monitor is wanted.
    plant.monitor_port = monitor_port ? monitor_port : 1;
    plant.lower_port = 0;
    plant.img_fifo = dir + "/tqimg.fifo";
    plant.rgb_fifo = dir + "/tqrgb.fifo";
    plant.mask_fifo = dir + "/tqmask.fifo";
    plant.mask_rgb_fifo = dir + "/tqmask_rgb.fifo";
    plant.run_shell_command = [log](const std::string& command) {
        if (log)
            log->add(command);
        return 0;
    };
}
