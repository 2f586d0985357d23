/*
 * Maps PLC modes to command words and back through one table, so a mode added there works in both
 * directions, and formats coil writes as record lines.
 */
#include "plc_sim_text.h"

#include <cstdio>

static const struct {
    const char* text;
    PlcSlave::Mode mode;
} mode_names[] = {
    {"normal", PlcSlave::Mode::normal},
    {"silent", PlcSlave::Mode::silent},
    {"corrupt", PlcSlave::Mode::corrupt},
};

// *mode is written only on a match.
bool plc_mode_from_text(const std::string& text, PlcSlave::Mode* mode)
{
    for (const auto& name : mode_names) {
        if (text == name.text) {
            *mode = name.mode;
            return true;
        }
    }
    return false;
}

const char* plc_mode_text(PlcSlave::Mode mode)
{
    for (const auto& name : mode_names) {
        if (name.mode == mode)
            return name.text;
    }
    return "?";
}

std::string coil_write_line(const PlcSlave::CoilWrite& write)
{
    // Counted from the steady clock's epoch, so it is no wall-clock time.
    const double seconds =
        std::chrono::duration<double>(write.time.time_since_epoch()).count();
    char line[64];
    std::snprintf(line, sizeof line, "coil %d %d %.6f", write.coil, write.value, seconds);
    return line;
}
