// ./parameter from arbitrary bytes: split, parse, format, parse again.
// - splitting keeps every byte and never leaves a line feed in a line;
// - the integers read the way strtol does, missing lines take the safe values;
// - a list text without a number never reaches the record, an exposure line
//   strtod reads as no finite float neither;
// - for a complete file, format then parse gives the same record back.

#include "c_long_reference.h"
#include "fuzz_check.h"
#include "settings/settings_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exposure as decimal text with six places, the form in which two exposures are compared here.
std::string exposure_text(float exposure)
{
    // The widest finite float prints 39 digits before the point, so with a sign, the point and six
    // decimals it needs 47 characters and the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(exposure));
    return text;
}

// The cast keeps the low 32 bits of what strtol gives: a value of 4294967301 becomes 5.
int reference_int(const std::string& line)
{
    return static_cast<int>(reference_c_long(line).value);
}

// Exposures count as equal when their six-decimal texts are, since digits beyond that are lost in
// such text: 0.0000001 and 0 both print 0.000000. The other fields must match exactly.
bool same_record(const ParameterRecord& a, const ParameterRecord& b)
{
    return exposure_text(a.explosure) == exposure_text(b.explosure) && a.encoder == b.encoder &&
           a.delay == b.delay && a.delay_rgb == b.delay_rgb && a.valve == b.valve &&
           a.mroi == b.mroi && a.r == b.r && a.g == b.g && a.b == b.b && a.valid == b.valid &&
           a.threshold == b.threshold && a.threshold_rgb == b.threshold_rgb &&
           a.padding == b.padding;
}

void check_split(const std::string& text, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        FUZZ_CHECK(line.find('\n') == std::string::npos, "a line holds a line feed");
    // Joining ends every line with a line feed, so a text whose last line has none is expected to
    // gain one: "a\nb" comes back as "a\nb\n". An empty text has no lines and stays empty.
    std::string expected = text;
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    FUZZ_CHECK(join_lines(lines) == expected, "split and join lose or add bytes");
}

// Declared early because check_list calls it before its definition.
bool reference_has_number(const std::string& text);

// line_number counts from 1, unlike the indexes in check_fields.
void check_list(const std::vector<std::string>& lines, size_t line_number,
                const std::string& taken, const std::string& safe)
{
    // Runs before the missing-line case, so the safe value must itself hold a number.
    FUZZ_CHECK(list_has_number(taken), "a list without a number reached the record");
    if (lines.size() < line_number) {
        FUZZ_CHECK(taken == safe, "a missing list line did not take the safe value");
        return;
    }
    const std::string& line = lines[line_number - 1];
    // The whole line is expected, stray characters and empty pieces included, not a cleaned list.
    FUZZ_CHECK(taken == (reference_has_number(line) ? line : safe),
               "a list line with numbers was not taken as it stands");
}

// The non-empty pieces between commas, each as strtol reads it.
std::vector<CLong> reference_pieces(const std::string& text)
{
    std::vector<CLong> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty pieces are dropped but pieces without digits stay: "7,,x" gives two entries, 7 and
        // one with found false. A trailing comma therefore adds nothing.
        if (!piece.empty())
            pieces.push_back(reference_c_long(piece));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return pieces;
}

bool reference_has_number(const std::string& text)
{
    for (const CLong& piece : reference_pieces(text))
        if (piece.found)
            return true;
    return false;
}

// Every piece between separators gives one value, 0 without digits.
void check_int_list(const std::string& text)
{
    std::vector<int> expected;
    for (const CLong& piece : reference_pieces(text))
        expected.push_back(static_cast<int>(piece.value));
    FUZZ_CHECK(parse_int_list(text) == expected, "list values differ from strtol per piece");
    // One piece with digits is enough: "x,3" has a number although its first piece reads as 0.
    FUZZ_CHECK(list_has_number(text) == reference_has_number(text), "a number in the list missed or invented");
}

// NaN fails the comparison with itself, and infinities fall outside the bounds. The bounds are the
// largest finite float, so 1e39 is refused although it is a valid double.
bool usable_exposure(double value)
{
    return value == value && value <= 3.4028234663852886e38 && value >= -3.4028234663852886e38;
}

void check_fields(const std::vector<std::string>& lines, const ParameterRecord& r)
{
    const ParameterRecord safe = safe_parameter_record();
    const size_t n = lines.size();
    // Indexed by line number minus one. The null entries at 0, 5 and 9 are the exposure and the
    // two lists, which are checked separately; both tables must keep the same order.
    const int* fields[] = {nullptr, &r.encoder, &r.delay, &r.delay_rgb, &r.valve, nullptr,
                           &r.r, &r.g, &r.b, nullptr, &r.threshold, &r.threshold_rgb, &r.padding};
    const int* safe_fields[] = {nullptr, &safe.encoder, &safe.delay, &safe.delay_rgb, &safe.valve,
                                nullptr, &safe.r, &safe.g, &safe.b, nullptr, &safe.threshold,
                                &safe.threshold_rgb, &safe.padding};
    for (size_t i = 0; i < 13; ++i) {
        if (!fields[i])
            continue;
        // Each field falls back on its own: with four lines, encoder, delay and delay_rgb come
        // from the file and valve takes the safe value.
        const int expected = i < n ? reference_int(lines[i]) : *safe_fields[i];
        FUZZ_CHECK(*fields[i] == expected, "an integer line is not read as strtol reads it");
    }
    if (n >= 1) {
        bool found = false;
        const double value = parse_c_double(lines[0], &found);
        // The copy stops at the first zero byte, as strtod does. It also outlives the call, so end
        // can be compared with its start to tell whether digits were found.
        const std::string as_c_string = lines[0].c_str();
        char* end = nullptr;
        const double expected = std::strtod(as_c_string.c_str(), &end);
        FUZZ_CHECK(found == (end != as_c_string.c_str()), "exposure digits found differ from strtod");
        // Comparing bytes tells -0.0 from 0.0, which == would not. NaNs are accepted as a pair
        // because their bits may differ.
        FUZZ_CHECK(std::memcmp(&value, &expected, sizeof value) == 0 || (value != value && expected != expected),
                   "exposure differs from strtod");
        // A line without digits makes strtod return 0, which is usable, so 0 is expected there and
        // not the safe value.
        FUZZ_CHECK(exposure_text(r.explosure) ==
                       exposure_text(usable_exposure(expected) ? static_cast<float>(expected) : safe.explosure),
                   "exposure not stored as the float of its line, or an unusable one not as the safe value");
    } else {
        FUZZ_CHECK(exposure_text(r.explosure) == exposure_text(safe.explosure), "exposure not the safe value");
    }
}

void check_round_trip(const ParameterRecord& record)
{
    const std::vector<std::string> written = format_parameter_lines(record);
    FUZZ_CHECK(written.size() == 13, "not thirteen lines written");
    const std::vector<std::string> read_back = split_lines(join_lines(written));
    FUZZ_CHECK(read_back == written, "written lines do not split back into themselves");
    // The second argument says that the file was there; the entry point passes false for a missing
    // one.
    const ParameterParse again = parse_parameter_lines(read_back, true);
    FUZZ_CHECK(again.problem.empty(), "a written file reads back with a problem");
    FUZZ_CHECK(same_record(again.record, record), "format then parse changed the record");
    // Compares the written text itself, which also covers what same_record leaves out beyond six
    // decimals.
    FUZZ_CHECK(format_parameter_lines(again.record) == written, "a second save writes other text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = split_lines(text);
    check_split(text, lines);
    for (const auto& line : lines) {
        const CLong expected = reference_c_long(line);
        bool found = false;
        FUZZ_CHECK(parse_c_long(line, &found) == expected.value, "parse_c_long differs from strtol");
        FUZZ_CHECK(found == expected.found, "parse_c_long digits found differ from strtol");
    }
    // The sixth line is the mroi list; a shorter input lends its first line, so the list parser
    // still gets work.
    if (!lines.empty())
        check_int_list(lines.size() >= 6 ? lines[5] : lines[0]);

    const ParameterParse parse = parse_parameter_lines(lines, true);
    const ParameterRecord safe = safe_parameter_record();
    check_fields(lines, parse.record);
    check_list(lines, 6, parse.record.mroi, safe.mroi);
    check_list(lines, 10, parse.record.valid, safe.valid);
    // The size test comes first and guards the indexes after it. Integer lines without digits do
    // not make a file incomplete; they read as 0.
    const bool complete = lines.size() >= 13 && reference_has_number(lines[5]) && reference_has_number(lines[9]) &&
                          usable_exposure(std::strtod(std::string(lines[0].c_str()).c_str(), nullptr));
    FUZZ_CHECK(parse.problem.empty() == complete, "a problem reported for a good file or missed for a bad one");

    // Whatever was read, the record is what a save writes.
    check_round_trip(parse.record);

    // The same lines go in again, so a problem is due even when they form a complete file.
    const ParameterParse missing = parse_parameter_lines(lines, false);
    FUZZ_CHECK(!missing.problem.empty(), "a missing file reported no problem");
    return 0;
}
