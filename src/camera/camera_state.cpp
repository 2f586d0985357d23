#include "camera_state.h"

namespace {

std::string missing(const CamerasUp& up)
{
    if (!up.spectral && !up.rgb)
        return "the spectral and the RGB camera are";
    return up.spectral ? "the RGB camera is" : "the spectral camera is";
}

}  // namespace

std::string cameras_up_line(const CamerasUp& up)
{
    if (up.both())
        return ">>> init camera successfully ";
    return "*** init camera incomplete: " + missing(up) + " not up ***";
}

std::string start_without_cameras_line(const CamerasUp& up)
{
    if (up.both())
        return {};
    return "*** sorting started, but " + missing(up) + " not up: no frame pairs until it is ***";
}

std::string camera_lost_line(const char* camera)
{
    return std::string("*** the ") + camera + " camera is lost: its lamp is yellow ***";
}
