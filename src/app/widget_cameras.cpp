// The cameras' lamps after start-up: a camera lost turns yellow, and one
// that is back on the network while sorting is stopped is brought up again.

#include "camera/camera.h"
#include "camera/discovery.h"
#include "camera/rgb_camera.h"
#include "threads/console.h"
#include "lamp_styles.h"
#include "settings/plant.h"
#include "ui_widget.h"
#include "widget.h"

#include <PvSystem.h>

#include <string>

namespace {

// Looks every this many ticks of the watch (500 ms each) while stopped.
constexpr int revive_every_ticks = 10;

// As the bring-up finds it.
bool on_network(const PvSystem& system, const std::string& mac)
{
    return find_gige_by_mac(system, mac.c_str()).info != nullptr;
}

}  // namespace

void Widget::watch_camera_links()
{
    if (cameras_up.spectral && !(camera->device && camera->device->IsConnected())) {
        cameras_up.spectral = false;
        ui->lab_spec_isconnect->setStyleSheet(lamp_yellow);
        console_line(camera_lost_line("spectral"));
    }
    if (cameras_up.rgb && !(rgb_camera->device && rgb_camera->device->IsConnected())) {
        cameras_up.rgb = false;
        ui->lab_rgb_isconnect->setStyleSheet(lamp_yellow);
        console_line(camera_lost_line("RGB"));
    }
    if (cameras_up.both() || sequences.state(running) != MachineState::idle) {
        revive_ticks = 0;
        return;
    }
    if (++revive_ticks < revive_every_ticks)
        return;
    revive_ticks = 0;
    revive_cameras();
}

void Widget::revive_cameras()
{
    PvSystem system;
    if (!system.Find().IsOK())
        return;
    if (!cameras_up.spectral && on_network(system, plant.spectral_camera_address.mac) && camera->init_camera() == 0) {
        cameras_up.spectral = true;
        if (camera->init_calibration_load() == 0)
            ui->lab_info->setText("校正已完成");
        ui->lab_spec_isconnect->setStyleSheet(lamp_green);
        console_line(">>> the spectral camera is up again >>>");
    }
    if (!cameras_up.rgb && on_network(system, plant.rgb_camera_address.mac) && rgb_camera->init_camera() == 0) {
        cameras_up.rgb = true;
        ui->lab_rgb_isconnect->setStyleSheet(lamp_green);
        console_line(">>> the RGB camera is up again >>>");
    }
}
