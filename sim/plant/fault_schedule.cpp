#include "fault_schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

FaultStep parse_fault_command(const std::string& text)
{
    FaultStep step;
    const std::string t = trimmed(text);
    const size_t equals = t.find('=');
    step.name = trimmed(t.substr(0, equals));
    if (equals != std::string::npos)
        step.argument = trimmed(t.substr(equals + 1));
    return step;
}

std::vector<FaultStep> parse_fault_schedule(const std::string& text, std::vector<std::string>* problems)
{
    std::vector<FaultStep> steps;
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        const std::string item = trimmed(text.substr(begin, comma == std::string::npos ? std::string::npos
                                                                                         : comma - begin));
        if (!item.empty()) {
            const size_t colon = item.find(':');
            const std::string seconds = trimmed(item.substr(0, colon));
            char* end = nullptr;
            const double at = std::strtod(seconds.c_str(), &end);
            FaultStep step = colon == std::string::npos ? FaultStep{} : parse_fault_command(item.substr(colon + 1));
            if (colon == std::string::npos)
                problems->push_back("--faults: \"" + item + "\" is not SECONDS:NAME");
            else if (seconds.empty() || *end != '\0' || !std::isfinite(at) || at < 0)
                problems->push_back("--faults: \"" + seconds + "\" in \"" + item + "\" is not seconds of at least 0");
            else if (step.name.empty())
                problems->push_back("--faults: \"" + item + "\" names no fault");
            else if (step.argument.empty() && item.find('=') != std::string::npos)
                problems->push_back("--faults: \"" + item + "\" has an empty value after =");
            else {
                step.at_seconds = at;
                steps.push_back(step);
            }
        } else if (comma != std::string::npos || begin > 0) {
            problems->push_back("--faults: an empty item");
        }
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const FaultStep& a, const FaultStep& b) { return a.at_seconds < b.at_seconds; });
    return steps;
}
