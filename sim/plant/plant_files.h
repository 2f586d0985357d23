#pragma once
// The simulated plant's working directory: settings that suit the simulated
// cameras, the counters as the program leaves them, and which sensor rows the
// classifier's bands are.

#include "settings/settings_format.h"

#include <optional>
#include <string>
#include <vector>

// ./parameter (one region of 224 sensor rows, 22 bands for the classifier,
// thresholds 8, padding 2) and ./sys_parameter, where they do not exist yet;
// image/lorv.jpg from the source tree.
void prepare_working_directory(const std::string& source_dir);

// Lines 11 and 12 of ./parameter (the spectral and the RGB threshold) set,
// every other line kept (a short file is first completed as the program
// would read it); false when the file cannot be written.
bool set_parameter_thresholds(int spectral, int rgb);

// ./parameter as the program reads it (the safe values for what is missing).
ParameterRecord read_parameter_record();
// ./sys_parameter, if it is there.
std::optional<SystemFile> read_counters();

// The sensor row of each band in `valid`: the regions (start, count pairs)
// give the rows of a line in order, up to the first empty one, as the camera
// reads them out. A band outside the line (the line processing sends zeros
// for it) takes the nearest row; bands_outside_line() tells the caller.
std::vector<int> sensor_rows_of_bands(const std::vector<int>& mroi, const std::vector<int>& valid);

int bands_outside_line(const std::vector<int>& mroi, const std::vector<int>& valid);

// "10,20,30"
std::string join_numbers(const std::vector<int>& numbers);
