#include "plant_options.h"

#include "plant_faults.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

const char* const plant_usage =
    "sorter_plant [--help] [--offscreen] [--seconds N] [--stay] [--line-rate PULSES] [--seed N]\n"
    "             [--screenshots DIR] [--workdir DIR] [--report FILE] [--values FILE]\n"
    "             [--classifier scene|instant|python] [--classifier-command CMD]\n"
    "             [--classifier-timeout S] [--belt clean|realistic] [--thresholds S,R]\n"
    "             [--exchange pipes|shared]\n"
    "             [--record DIR [--record-every N] [--record-limit MB]]\n"
    "             [--faults SEC:NAME[=ARG],...]\n"
    "  --seconds N     sort for N seconds of belt, then stop and power off (default 30;\n"
    "                  0 is --stay)\n"
    "  --stay          start the machine and leave it to the operator (its buttons,\n"
    "                  or a monitor command typed at the terminal: 1 start, 2 stop,\n"
    "                  3 lamp time, 4 power off; or a fault's NAME[=ARG], below);\n"
    "                  Ctrl-C or closing the window ends the run\n"
    "  --line-rate R   encoder pulses (RGB lines) per second, default 4800\n"
    "  --seed N        the belt scene, default 1\n"
    "  --thresholds S,R\n"
    "                  the spectral and the RGB threshold the classifier gets\n"
    "                  (lines 11 and 12 of the settings file; default 8,8 or\n"
    "                  what --workdir holds); higher fires fewer valves\n"
    "  --screenshots D a PNG of each page, taken while sorting runs; with --faults\n"
    "                  also the sorting label and the lamps each time the label\n"
    "                  changes after a fault (label-N.png, lamps-N.png)\n"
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
    "                  in its environment; the kit reads them by itself\n"
    "  --exchange E    pipes (default): frames through the four pipes; shared:\n"
    "                  the program keeps its frames in shared memory (/dev/shm)\n"
    "                  and the classifier is asked to read them there\n"
    "                  (classifier_sim --shared-frames, the kit by\n"
    "                  SORTER_SHARED_FRAMES=1)\n"
    "  --classifier-timeout S\n"
    "                  seconds the classifier may take to link (default 120; a\n"
    "                  model that loads for a minute is normal)\n"
    "  --belt B        clean (default): the plain scene; realistic: noise, pixel\n"
    "                  faults, lamp drift, speed jitter, varied good material,\n"
    "                  hard foreign matter, touching objects, dust\n"
    "  --record DIR    a labelled recording: frame pairs as the classifier got\n"
    "                  them, their ground truth and the valve map sent, one\n"
    "                  numpy .npz a pair, in DIR\n"
    "  --record-every N  every Nth classified pair (default 1: all)\n"
    "  --record-limit MB the recording's size limit (default 2000)\n"
    "  --faults SEC:NAME[=ARG],...\n"
    "                  each fault at SEC seconds after sorting started (with\n"
    "                  --stay: after the first start); typed at the terminal\n"
    "                  with --stay, NAME[=ARG] acts at once. What a link fault\n"
    "                  left broken is mended before the run ends. The faults,\n"
    "                  and what the operator then sees:\n";

std::string plant_help()
{
    return plant_usage + plant_faults_help();
}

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
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--offscreen") {
            o.offscreen = true;
        } else if (arg == "--stay") {
            o.stay = true;
        } else if (arg == "--classifier-timeout" || arg == "--record-every" || arg == "--record-limit") {
            if (!value(&text))
                continue;
            if (!whole_number(text, &n) || n < 1) {
                problems->push_back(arg + " takes a whole number of at least 1, not \"" + text + "\"");
                continue;
            }
            if (arg == "--classifier-timeout")
                o.classifier_timeout = int(std::min(n, 86400LL));
            else if (arg == "--record-every")
                o.record_every = int(std::min(n, 1000000LL));
            else
                o.record_limit_mb = std::min(n, 1LL << 30);
        } else if (arg == "--belt") {
            if (value(&text)) {
                if (text == "clean" || text == "realistic")
                    o.realistic = text == "realistic";
                else
                    problems->push_back("--belt takes clean or realistic, not \"" + text + "\"");
            }
        } else if (arg == "--thresholds") {
            if (!value(&text))
                continue;
            const size_t comma = text.find(',');
            long long s = 0, r = 0;
            if (comma == std::string::npos || !whole_number(text.substr(0, comma), &s) ||
                !whole_number(text.substr(comma + 1), &r) || s < 0 || r < 0 || s > 1000000 || r > 1000000)
                problems->push_back("--thresholds takes two whole numbers S,R (spectral, RGB), not \"" + text + "\"");
            else
                o.thresholds = std::make_pair(int(s), int(r));
        } else if (arg == "--record") {
            value(&o.record);
        } else if (arg == "--seconds" || arg == "--seed") {
            if (!value(&text))
                continue;
            if (!whole_number(text, &n) || n < 0) {
                problems->push_back(arg + " takes a whole number of at least 0, not \"" + text + "\"");
                continue;
            }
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
            if (text.empty() || *end != '\0' || !(rate > 0 && rate <= 100000))
                problems->push_back("--line-rate takes pulses per second above 0, not \"" + text + "\"");
            else
                o.line_rate = rate;
        } else if (arg == "--screenshots") {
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
        } else if (arg == "--exchange") {
            if (value(&text)) {
                if (text == "pipes" || text == "shared")
                    o.shared_frames = text == "shared";
                else
                    problems->push_back("--exchange takes pipes or shared, not \"" + text + "\"");
            }
        } else if (arg == "--faults") {
            if (value(&text)) {
                for (FaultStep& step : parse_fault_schedule(text, problems)) {
                    const std::string problem = fault_step_problem(step);
                    if (problem.empty())
                        o.faults.push_back(std::move(step));
                    else
                        problems->push_back("--faults: " + problem);
                }
            }
        } else if (arg == "--classifier-command") {
            if (value(&text)) {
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

std::string python_with_numpy(const std::string& preferred, std::string* why)
{
    std::vector<std::string> lacking;
    for (const std::string& python : {preferred, std::string("python3")}) {
        if (python.empty())
            continue;
        // Run without a shell: the path may hold anything.
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execlp(python.c_str(), python.c_str(), "-c", "import numpy", (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return python;
        lacking.push_back(python);
    }
    std::string names;
    for (const std::string& p : lacking)
        names += (names.empty() ? "" : ", ") + p;
    *why = "no Python with numpy for --classifier python: " + names +
           " cannot import numpy (install python3-numpy, or give --classifier-command)";
    return {};
}
