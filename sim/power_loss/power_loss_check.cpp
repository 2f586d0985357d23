// power_loss_check DIR HEIGHT
//
// Exits 0 when ./parameter, ./sys_parameter, ./black and ./white in DIR are
// whole: the settings files complete in their formats, the references exactly
// HEIGHT x 4096 bytes of finite values. Prints what is wrong otherwise.

#include "settings/atomic_file.h"
#include "settings/settings_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Counted instead of exiting at the first problem, so one run reports on all four files.
static int failures = 0;

static void fail(const std::string& what)
{
    std::printf("BROKEN %s\n", what.c_str());
    ++failures;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string dir = argv[1];
    // HEIGHT 512 asks for 2097152 bytes, 1024 floats to the row.
    const size_t reference_bytes = size_t(std::atoi(argv[2])) * 4096;

    std::string text;
    if (!read_whole_file(dir + "/parameter", text).ok)
        fail("parameter missing");
    else {
        auto lines = split_lines(text);
        ParameterParse p = parse_parameter_lines(lines, true);
        // A right line count does not prove the last line whole: without its newline it may have
        // been cut short.
        if (lines.size() != 13 || !p.problem.empty() || text.back() != '\n')
            fail("parameter incomplete: " + std::to_string(lines.size()) + " lines");
    }
    if (!read_whole_file(dir + "/sys_parameter", text).ok)
        fail("sys_parameter missing");
    else {
        auto lines = split_lines(text);
        SystemParse p = parse_system_lines(lines, true);
        // The count is tested first, so lines[1] is read only when there are three lines.
        if (lines.size() != 3 || !p.problem.empty() || text.back() != '\n' || lines[1] != "1234")
            fail("sys_parameter incomplete: " + std::to_string(lines.size()) + " lines");
    }
    for (const char* name : {"black", "white"}) {
        if (!read_whole_file(dir + "/" + name, text).ok) {
            fail(std::string(name) + " missing");
            continue;
        }
        // The size comes before the values: only a file of the exact length goes on to the float
        // scan.
        if (text.size() != reference_bytes) {
            fail(std::string(name) + " holds " + std::to_string(text.size()) + " bytes");
            continue;
        }
        const float* v = reinterpret_cast<const float*>(text.data());
        for (size_t i = 0; i < text.size() / 4; ++i)
            if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 4095) {
                fail(std::string(name) + " holds a value out of range");
                break;
            }
    }
    return failures ? 1 : 0;
}
