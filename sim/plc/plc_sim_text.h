#pragma once
// The text side of the plc_sim program: its commands and its record lines.

#include "plc_slave.h"

#include <string>

// "normal", "silent", "corrupt"; false for anything else.
bool plc_mode_from_text(const std::string& text, PlcSlave::Mode* mode);
const char* plc_mode_text(PlcSlave::Mode mode);

// "coil <address> <value> <monotonic seconds>", e.g. "coil 2048 1 1234.500000".
std::string coil_write_line(const PlcSlave::CoilWrite& write);
