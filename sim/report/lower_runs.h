#pragma once
// What the lower machine does with the maps it receives, from its own log:
// it counts encoder pulses from each "st", fires map k after it on slot k,
// the 1024 pulses [P_st + 1024 k, P_st + 1024 (k + 1)) as seen at the
// cameras' view line, and stops firing at "sp", when its link goes or at the
// next "st". Slot k's rows pass the valves while the encoder runs through
// [P_st + 1024 (k + 1) + D, P_st + 1024 (k + 2) + D), D being the delay of
// the "sa" before the "st" in encoder pulses.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One line of lower_machine_sim's log that matters for firing.
struct LowerLogEvent {
    enum Kind { Connected, Disconnected, Delay, Start, Stop, Map };
    Kind kind = Map;
    int64_t time_ns = 0;      // CLOCK_MONOTONIC, as logged (microseconds)
    int connection = 0;       // Connected, Disconnected: its number
    int64_t delay = 0;        // Delay: the "sa" frame's number
};

struct LowerLog {
    std::vector<LowerLogEvent> events;
    int64_t end_ns = 0;       // the last time stamp of the log
};

LowerLog parse_lower_log(const std::string& text);

struct LowerMapArrival {
    size_t received = 0;      // the map's place among all "da" frames of the log
    int64_t position = 0;     // encoder pulses when it arrived
};

struct LowerRun {
    int64_t start_position = 0;   // P_st
    int64_t end_position = 0;     // where it stopped firing
    int64_t delay = 0;            // D
    std::vector<LowerMapArrival> maps;   // map k of the run is maps[k]
};

struct LowerRuns {
    std::vector<LowerRun> runs;
    uint64_t maps = 0;                // "da" frames in the log
    uint64_t maps_outside_runs = 0;   // before any "st" on their link or after its "sp": not fired
};

// position_at: encoder pulses at a CLOCK_MONOTONIC time in ns.
LowerRuns lower_runs(const LowerLog& log, const std::function<int64_t(int64_t)>& position_at);
