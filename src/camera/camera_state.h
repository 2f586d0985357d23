#pragma once
// Which cameras are up, as the console says it where the operator looks:
// at start-up, at the start of sorting, and when one is lost.

#include <string>

struct CamerasUp {
    bool spectral = false;
    bool rgb = false;
    bool both() const { return spectral && rgb; }
};

// The start-up line: ">>> init camera successfully " only with both up.
std::string cameras_up_line(const CamerasUp& up);
// Empty when both are up; otherwise the "*** " line naming the missing one(s).
std::string start_without_cameras_line(const CamerasUp& up);
std::string camera_lost_line(const char* camera);
