#include "settings_format.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop ends when a line feed was the last character, so "a\n" gives one line and not a
    // second, empty one, while "\n" gives one empty line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Every line gets a line feed, the last included, so text that ended without one gains it when
// split and joined again.
std::string join_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// A number beyond the range of long comes back as the nearest limit and still counts as found.
// Reading stops at a NUL byte, so a line of NUL bytes has no number.
long parse_c_long(const std::string& text, bool* found)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (found)
        *found = end != begin;
    return value;
}

// strtod also takes "inf" and "nan" and turns "1e400" into infinity, all with `found` true. Range
// checks are left to exposure_is_usable.
double parse_c_double(const std::string& text, bool* found)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    if (found)
        *found = end != begin;
    return value;
}

// Calls `piece` for each non-empty text between commas.
template <typename F>
static void for_each_piece(const std::string& text, F piece)
{
    size_t start = 0;
    // For "0,,224," the starts are 0, 2, 3 and 7: "0" is passed on, the empty piece at 2 is
    // skipped, "224" is passed on, and 7 is the end of the text, which adds nothing. Without the
    // replacement of npos by the text size, the step to end + 1 would wrap to 0 and never finish.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            piece(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<int> parse_int_list(const std::string& text)
{
    std::vector<int> values;
    // A piece without digits keeps its place as 0, so "5,x,7" gives 5, 0, 7 and later values do
    // not shift.
    for_each_piece(text, [&](const std::string& piece) { values.push_back(static_cast<int>(parse_c_long(piece))); });
    return values;
}

// Tells a list of real zeros from one that merely reads as zeros: "0" and "x,3" pass, "x" and ",,"
// do not.
bool list_has_number(const std::string& text)
{
    bool any = false;
    for_each_piece(text, [&](const std::string& piece) {
        bool found = false;
        parse_c_long(piece, &found);
        any = any || found;
    });
    return any;
}

bool exposure_is_usable(double value)
{
    // The range is checked on the double, before the conversion to float, which is undefined for a
    // value that does not fit. 1e39 is finite as a double but above FLT_MAX.
    return std::isfinite(value) && std::fabs(value) <= double(FLT_MAX);
}

ParameterRecord safe_parameter_record()
{
    ParameterRecord r;
    r.explosure = 100.0f;
    r.encoder = 1;
    r.delay = 0;
    r.delay_rgb = 0;
    r.valve = 1;
    r.mroi = "0,224";
    r.r = 0;
    r.g = 0;
    r.b = 0;
    r.valid = "0";
    r.threshold = 8;
    r.threshold_rgb = 8;
    r.padding = 0;
    return r;
}

static int line_int(const std::string& line)
{
    return static_cast<int>(parse_c_long(line));
}

ParameterParse parse_parameter_lines(const std::vector<std::string>& lines, bool file_found)
{
    ParameterParse result;
    ParameterRecord& r = result.record;
    r = safe_parameter_record();
    const size_t n = lines.size();
    auto has = [&](size_t line_number) { return n >= line_number; };
    auto at = [&](size_t line_number) -> const std::string& { return lines[line_number - 1]; };

    bool exposure_unusable = false;
    if (has(1)) {
        const double exposure = parse_c_double(at(1));
        if (exposure_is_usable(exposure))
            r.explosure = static_cast<float>(exposure);
        else
            exposure_unusable = true;
    }
    if (has(2)) r.encoder = line_int(at(2));
    if (has(3)) r.delay = line_int(at(3));
    if (has(4)) r.delay_rgb = line_int(at(4));
    if (has(5)) r.valve = line_int(at(5));
    if (has(6)) r.mroi = at(6);
    if (has(7)) r.r = line_int(at(7));
    if (has(8)) r.g = line_int(at(8));
    if (has(9)) r.b = line_int(at(9));
    if (has(10)) r.valid = at(10);
    if (has(11)) r.threshold = line_int(at(11));
    if (has(12)) r.threshold_rgb = line_int(at(12));
    if (has(13)) r.padding = line_int(at(13));

    std::vector<std::string> problems;
    if (!file_found)
        problems.push_back("missing");
    else if (n < parameter_line_count)
        problems.push_back(std::to_string(n) + " of 13 lines");
    if (exposure_unusable)
        problems.push_back("the exposure line is no usable number");
    const ParameterRecord safe = safe_parameter_record();
    if (has(6) && !list_has_number(r.mroi)) {
        problems.push_back("no number in the MROI line");
        r.mroi = safe.mroi;
    }
    if (has(10) && !list_has_number(r.valid)) {
        problems.push_back("no number in the band line");
        r.valid = safe.valid;
    } else if (const size_t bands = parse_int_list(r.valid).size(); bands > size_t(spectral_sensor_rows)) {
        problems.push_back("the band line lists " + std::to_string(bands) + " bands, more than the sensor's " +
                           std::to_string(spectral_sensor_rows) + " rows");
        r.valid = safe.valid;
    }
    for (size_t i = 0; i < problems.size(); ++i)
        result.problem += (i ? ", " : "") + problems[i];
    return result;
}

std::vector<std::string> format_parameter_lines(const ParameterRecord& r)
{
    // Large enough for every float: FLT_MAX has 39 digits before the point, and with sign, point,
    // six decimals and terminator that makes 48 characters. 120.5 is written as "120.500000".
    char exposure[64];
    std::snprintf(exposure, sizeof exposure, "%f", static_cast<double>(r.explosure));
    return {exposure,
            std::to_string(r.encoder),
            std::to_string(r.delay),
            std::to_string(r.delay_rgb),
            std::to_string(r.valve),
            r.mroi,
            std::to_string(r.r),
            std::to_string(r.g),
            std::to_string(r.b),
            r.valid,
            std::to_string(r.threshold),
            std::to_string(r.threshold_rgb),
            std::to_string(r.padding)};
}

SystemParse parse_system_lines(const std::vector<std::string>& lines, bool file_found)
{
    SystemParse result;
    std::vector<std::string> problems;
    if (!file_found)
        problems.push_back("missing");
    else if (lines.size() < 3)
        problems.push_back(std::to_string(lines.size()) + " of 3 lines");

    auto counter = [&](size_t index, const char* name) -> uint32_t {
        if (index >= lines.size())
            return 0;
        bool found = false;
        long value = parse_c_long(lines[index], &found);
        if (!found)
            problems.push_back(std::string("line ") + std::to_string(index + 1) + " (" + name + ") is not a number");
        return static_cast<uint32_t>(static_cast<unsigned long>(value));
    };
    result.file.lamp_seconds = counter(0, "lamp seconds");
    if (lines.size() > 1)
        result.file.password = lines[1];
    result.file.run_seconds = counter(2, "running seconds");
    for (size_t i = 0; i < problems.size(); ++i)
        result.problem += (i ? ", " : "") + problems[i];
    return result;
}

std::vector<std::string> format_system_lines(const SystemFile& file)
{
    // The largest counter, 4294967295, needs ten digits and a terminator.
    char lamp[16], run[16];
    std::snprintf(lamp, sizeof lamp, "%u", file.lamp_seconds);
    std::snprintf(run, sizeof run, "%u", file.run_seconds);
    return {lamp, file.password, run};
}
