#pragma once
// Reading and writing ./parameter and ./sys_parameter. Problems are reported
// as one "*** " console line each; the program always gets usable values.

#include "settings_format.h"

#include <string>

extern const char* const parameter_path;      // "./parameter"
extern const char* const sys_parameter_path;  // "./sys_parameter"

ParameterRecord load_parameter_file(const std::string& path);
bool save_parameter_file(const std::string& path, const ParameterRecord& record);

SystemFile load_system_file(const std::string& path);
bool save_system_file(const std::string& path, const SystemFile& file);
