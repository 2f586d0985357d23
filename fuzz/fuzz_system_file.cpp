// ./sys_parameter from arbitrary bytes: split, parse, format, parse again.
// - lines 1 and 3 read as strtol reads them, cut to their low 32 bits;
// - line 2, the password, survives every write byte for byte;
// - a problem is reported exactly when a line is missing or not a number;
// - format then parse gives the same counters and password back.

#include "c_long_reference.h"
#include "fuzz_check.h"
#include "settings/settings_format.h"

#include <string>
#include <vector>

namespace {

struct Counter {
    uint32_t seconds = 0;
    bool found = false;
};

Counter reference_counter(const std::vector<std::string>& lines, size_t index)
{
    if (index >= lines.size())
        return {};
    const CLong value = reference_c_long(lines[index]);
    return {static_cast<uint32_t>(static_cast<unsigned long>(value.value)), value.found};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = split_lines(text);
    const SystemParse parse = parse_system_lines(lines, true);

    const Counter lamp = reference_counter(lines, 0);
    const Counter run = reference_counter(lines, 2);
    FUZZ_CHECK(parse.file.lamp_seconds == lamp.seconds, "lamp seconds not read as strtol reads them");
    FUZZ_CHECK(parse.file.run_seconds == run.seconds, "running seconds not read as strtol reads them");
    FUZZ_CHECK(parse.file.password == (lines.size() > 1 ? lines[1] : std::string()),
               "the password is not line 2 as read");
    const bool good = lines.size() >= 3 && lamp.found && run.found;
    FUZZ_CHECK(parse.problem.empty() == good, "a problem reported for a good file or missed for a bad one");

    const std::vector<std::string> written = format_system_lines(parse.file);
    FUZZ_CHECK(written.size() == 3, "not three lines written");
    FUZZ_CHECK(written[1] == parse.file.password, "the password changed on writing");
    const std::vector<std::string> read_back = split_lines(join_lines(written));
    FUZZ_CHECK(read_back == written, "written lines do not split back into themselves");

    const SystemParse again = parse_system_lines(read_back, true);
    FUZZ_CHECK(again.problem.empty(), "a written file reads back with a problem");
    FUZZ_CHECK(again.file.lamp_seconds == parse.file.lamp_seconds, "lamp seconds changed on the way round");
    FUZZ_CHECK(again.file.run_seconds == parse.file.run_seconds, "running seconds changed on the way round");
    FUZZ_CHECK(again.file.password == parse.file.password, "the password changed on the way round");
    FUZZ_CHECK(format_system_lines(again.file) == written, "a second write gives other text");

    const SystemParse missing = parse_system_lines(lines, false);
    FUZZ_CHECK(!missing.problem.empty(), "a missing file reported no problem");
    FUZZ_CHECK(missing.file.password.empty() || lines.size() > 1, "a missing line 2 is not the empty password");
    return 0;
}
