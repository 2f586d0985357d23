#include "lower_runs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

namespace {

// "<seconds>.<6 digits> <what>" as format_seconds writes it.
bool split_line(const std::string& line, int64_t* ns, std::string* what)
{
    long long seconds = 0, micros = 0;
    int at = 0;
    if (std::sscanf(line.c_str(), "%lld.%6lld %n", &seconds, &micros, &at) < 2 || at == 0)
        return false;
    *ns = seconds * 1000000000 + micros * 1000;
    *what = line.substr(size_t(at));
    return true;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

LowerLog parse_lower_log(const std::string& text)
{
    LowerLog log;
    std::istringstream in(text);
    std::string line, what;
    while (std::getline(in, line)) {
        LowerLogEvent e;
        if (!split_line(line, &e.time_ns, &what))
            continue;
        log.end_ns = std::max(log.end_ns, e.time_ns);
        long long number = 0;
        if (std::sscanf(what.c_str(), "connected %lld", &number) == 1) {
            e.kind = LowerLogEvent::Connected;
            e.connection = int(number);
        } else if (std::sscanf(what.c_str(), "disconnected %lld", &number) == 1) {
            e.kind = LowerLogEvent::Disconnected;
            e.connection = int(number);
        } else if (std::sscanf(what.c_str(), "frame sa %lld", &number) == 1) {
            e.kind = LowerLogEvent::Delay;
            e.delay = number;
        } else if (starts_with(what, "frame st")) {
            e.kind = LowerLogEvent::Start;
        } else if (starts_with(what, "frame sp")) {
            e.kind = LowerLogEvent::Stop;
        } else if (starts_with(what, "frame da")) {
            e.kind = LowerLogEvent::Map;
        } else {
            continue;
        }
        log.events.push_back(e);
    }
    return log;
}

LowerRuns lower_runs(const LowerLog& log, const std::function<int64_t(int64_t)>& position_at)
{
    LowerRuns out;
    std::optional<LowerRun> run;
    int64_t delay = 0;
    auto close = [&](int64_t ns) {
        if (!run)
            return;
        run->end_position = position_at(ns);
        out.runs.push_back(std::move(*run));
        run.reset();
    };
    for (const LowerLogEvent& e : log.events) {
        switch (e.kind) {
        case LowerLogEvent::Connected:
            close(e.time_ns);
            delay = 0;   // a new link knows nothing of the last one's settings
            break;
        case LowerLogEvent::Disconnected:
        case LowerLogEvent::Stop:
            close(e.time_ns);
            break;
        case LowerLogEvent::Delay:
            delay = e.delay;
            break;
        case LowerLogEvent::Start:
            close(e.time_ns);
            run = LowerRun{};
            run->start_position = position_at(e.time_ns);
            run->delay = delay;
            break;
        case LowerLogEvent::Map:
            if (run)
                run->maps.push_back({size_t(out.maps), position_at(e.time_ns)});
            else
                ++out.maps_outside_runs;
            ++out.maps;
            break;
        }
    }
    close(log.end_ns);
    return out;
}
