#pragma once
// Reading and writing ./parameter and ./sys_parameter. Problems are reported
// as one "*** " console line each; the program always gets usable values.
// A file that was there but could not be read whole is kept aside under
// another name before it is first rewritten, so a rewrite never makes a loss
// permanent.

#include "settings_format.h"

#include <string>

extern const char* const parameter_path;      // "./parameter"
extern const char* const sys_parameter_path;  // "./sys_parameter"

// Only the first part of a larger file is read.
constexpr size_t settings_file_limit = 1 << 20;

// What a file left unreadable is kept as: its name + this + a time stamp.
extern const char* const unreadable_suffix;  // ".unreadable-"

ParameterRecord load_parameter_file(const std::string& path);
bool save_parameter_file(const std::string& path, const ParameterRecord& record);

// `password_known` (when given) is false only for a file that is there but
// could not be read at all: its line 2 is unknown.
SystemFile load_system_file(const std::string& path, bool* password_known = nullptr);
// A new file is made private (0600): it holds the password.
bool save_system_file(const std::string& path, const SystemFile& file);

// Removes what a crash during a rewrite left beside the file; one ">>> "
// line when anything was removed.
void remove_stale_settings_temporaries(const std::string& path);
