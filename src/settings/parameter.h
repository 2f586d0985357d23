#pragma once
// The settings record, process-wide as the rest of the program expects it.
// Values read on other threads for every line or frame are atomics, so a
// change on the settings page is seen whole and without a data race.

#include "settings_format.h"

#include <atomic>
#include <string>
#include <vector>

extern float file_explosure;
extern int file_encoder;
extern int file_delay;
extern int file_delay_rgb;
extern int file_valve;
extern std::string file_mroi;
extern std::atomic<int> R;
extern std::atomic<int> G;
extern std::atomic<int> B;
extern std::string file_valid;
extern std::atomic<int> file_threshold;
extern std::atomic<int> file_threshold_rgb;
extern std::atomic<int> file_padding;

// Derived from file_mroi and file_valid once, at start-up.
extern std::vector<int> mroi;
extern std::vector<int> valid;

ParameterRecord current_parameter_record();
void apply_parameter_record(const ParameterRecord& record);
