#pragma once
// The two settings files as text: splitting into lines, number parsing the way
// C's strtol/strtod read them, and the thirteen-line and three-line formats.
// Pure functions; file access lives in settings_files.

#include <cstdint>
#include <string>
#include <vector>

// Lines up to each line feed; a carriage return stays part of its line. A last
// line without a line feed still counts, an empty text has no lines.
std::vector<std::string> split_lines(const std::string& text);
std::string join_lines(const std::vector<std::string>& lines);

// strtol base 10 / strtod: leading blanks, sign, digits; the rest ignored.
// `found` tells whether any digits were there (strtol gives 0 either way).
long parse_c_long(const std::string& text, bool* found = nullptr);
double parse_c_double(const std::string& text, bool* found = nullptr);

// Comma-separated integers; runs of commas are one separator (so a leading or
// trailing comma adds nothing), every other piece is read as strtol reads it,
// 0 when it has no digits.
std::vector<int> parse_int_list(const std::string& text);
// Whether any piece of the list has digits.
bool list_has_number(const std::string& text);

// An exposure line is usable when strtod reads a finite value that fits a
// float ("1e39", "inf" and "nan" do not).
bool exposure_is_usable(double value);

struct ParameterRecord {
    float explosure = 0;
    int encoder = 0;
    int delay = 0;
    int delay_rgb = 0;
    int valve = 0;
    std::string mroi;
    int r = 0;
    int g = 0;
    int b = 0;
    std::string valid;
    int threshold = 0;
    int threshold_rgb = 0;
    int padding = 0;
};

constexpr int parameter_line_count = 13;

// Rows of the spectral camera's sensor. Each band of the classifier's list
// costs about 4 MiB of frame buffers, so a list longer than the sensor has
// rows (the file may hold 1 MiB of it) is refused.
constexpr int spectral_sensor_rows = 1081;

// What the machine runs with when ./parameter is missing or incomplete.
ParameterRecord safe_parameter_record();

struct ParameterParse {
    ParameterRecord record;
    // Empty when the file was complete; otherwise what was wrong, for one
    // console line.
    std::string problem;
};

// Lines beyond the thirteenth are ignored. Missing lines, list texts with no
// number and an exposure that is no usable number take the safe values; every
// other line is taken as it stands.
ParameterParse parse_parameter_lines(const std::vector<std::string>& lines, bool file_found);
std::vector<std::string> format_parameter_lines(const ParameterRecord& record);

struct SystemFile {
    uint32_t lamp_seconds = 0;
    std::string password;  // line 2 exactly as read, never altered
    uint32_t run_seconds = 0;
};

struct SystemParse {
    SystemFile file;
    std::string problem;
};

// A missing or short file stands for three lines, the missing ones empty:
// line 2 is then the empty password.
SystemParse parse_system_lines(const std::vector<std::string>& lines, bool file_found);
std::vector<std::string> format_system_lines(const SystemFile& file);
