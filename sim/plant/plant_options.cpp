/*
 * Turns the argument list into a PlantOptions in one pass from left to right, starting from the
 * struct's defaults. A bad argument adds a line to the problems, leaves its field as it was and
 * does not end the pass, so several mistakes can be told at once. Where an option is repeated the
 * last good value wins, but nothing sets the two flags back to false. The usage text and the shell
 * command for the Python example are kept here too.
 */
#include "plant_options.h"

#include <cstdlib>

// The defaults named here repeat the initial values in PlantOptions; change both together.
const char* const plant_usage =
    "sorter_plant [--offscreen] [--seconds N] [--stay] [--line-rate PULSES] [--seed N]\n"
    "             [--screenshots DIR] [--workdir DIR] [--report FILE] [--values FILE]\n"
    "             [--classifier scene|instant|python] [--classifier-command CMD]\n"
    "  --seconds N     sort for N seconds of belt, then stop and power off (default 30;\n"
    "                  0 is --stay)\n"
    "  --stay          start the machine and leave it to the operator (its buttons,\n"
    "                  or a monitor command typed at the terminal: 1 start, 2 stop,\n"
    "                  3 lamp time, 4 power off); Ctrl-C or closing the window ends\n"
    "                  the run\n"
    "  --line-rate R   encoder pulses (RGB lines) per second, default 4800\n"
    "  --seed N        the belt scene, default 1\n"
    "  --screenshots D a PNG of each page, taken while sorting runs\n"
    "  --workdir D     keep the working directory (settings, references, logs) in D\n"
    "  --report F      the sorting report, default ./sorting-report.txt\n"
    "  --values F      the report's figures, one \"name value\" per line\n"
    "  --classifier M  scene (default): foreign matter found in the belt scene;\n"
    "                  instant: empty masks at once, so latency and throughput\n"
    "                  are the program's own; python: the Python kit with its\n"
    "                  scene example (python3 -m sorter_classifier ...)\n"
    "  --classifier-command CMD\n"
    "                  any classifier, run by /bin/sh from the directory the\n"
    "                  launcher was started in, with SORTER_PIPE_DIR (the\n"
    "                  four pipes' directory), SORTER_PARAMETER (the settings\n"
    "                  file), SORTER_CLASSIFIER_LOG and the kit on PYTHONPATH\n"
    "                  in its environment; the kit reads them by itself\n";

namespace {

// The whole text must be used up: "30" passes, "30s" does not. Empty text needs its own test,
// since there the end pointer stands on the terminator just as after a full parse. A sign is
// accepted, so the caller checks the range. On failure *out is left alone.
bool whole_number(const std::string& text, long long* out)
{
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0')
        return false;
    *out = v;
    return true;
}

}  // namespace

PlantOptions parse_plant_options(const std::vector<std::string>& args, std::vector<std::string>* problems)
{
    PlantOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument whatever it looks like, so "--seed -5" reaches the range check
        // and is refused there. Moving i on keeps the value from being read as an option. The
        // reference arg still names the option afterwards, which the messages rely on.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                problems->push_back(arg + " needs a value");
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string text;
        long long n = 0;
        if (arg == "--offscreen") {
            o.offscreen = true;
        } else if (arg == "--stay") {
            o.stay = true;
        } else if (arg == "--seconds" || arg == "--seed") {
            if (!value(&text))
                continue;
            if (!whole_number(text, &n) || n < 0) {
                problems->push_back(arg + " takes a whole number of at least 0, not \"" + text + "\"");
                continue;
            }
            // Zero is an ordinary seed, but as a number of seconds it means --stay, and the
            // seconds then keep their earlier value.
            if (arg == "--seed")
                o.seed = uint64_t(n);
            else if (n == 0)
                o.stay = true;
            else
                o.seconds = int(n);
        } else if (arg == "--line-rate") {
            if (!value(&text))
                continue;
            char* end = nullptr;
            const double rate = std::strtod(text.c_str(), &end);
            // Written as a negated range so that "nan", for which both comparisons are false, is
            // refused as well; "inf" fails the upper bound.
            if (text.empty() || *end != '\0' || !(rate > 0 && rate <= 100000))
                problems->push_back("--line-rate takes pulses per second above 0, not \"" + text + "\"");
            else
                o.line_rate = rate;
        } else if (arg == "--screenshots") {
            // The result can be ignored here and for the next three paths: a missing value is
            // already among the problems and the field is unchanged.
            value(&o.screenshots);
        } else if (arg == "--workdir") {
            value(&o.workdir);
        } else if (arg == "--report") {
            value(&o.report);
        } else if (arg == "--values") {
            value(&o.values);
        } else if (arg == "--classifier") {
            if (value(&text)) {
                if (text == "scene" || text == "instant" || text == "python")
                    o.classifier = text;
                else
                    problems->push_back("--classifier takes scene, instant or python, not \"" + text + "\"");
            }
        } else if (arg == "--classifier-command") {
            if (value(&text)) {
                // A blank command is refused here because an empty one later means that
                // --classifier decides. A real command wins over --classifier in whichever order
                // the two are given.
                if (text.find_first_not_of(" \t") == std::string::npos)
                    problems->push_back("--classifier-command needs a command");
                else
                    o.classifier_command = text;
            }
        } else {
            problems->push_back("unknown option " + arg);
        }
    }
    return o;
}

// The result is read by a shell, so the quotes keep an interpreter path with spaces in one word.
// The path itself must not contain a single quote.
std::string python_scene_command(const std::string& python)
{
    return "'" + python + "' -m sorter_classifier sorter_classifier.examples.scene:classify";
}
