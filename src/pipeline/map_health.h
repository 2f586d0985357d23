#pragma once
// What the sorting page tells the operator about the valve maps of the last
// moment: nothing while every map was classified, and while places got
// all-zero maps (the valves then fire at nothing), why, where the operator
// looks. The causes are the exchange's console words.

#include <cstdint>
#include <string>

struct MapCounts {
    uint64_t maps = 0;
    uint64_t zero_maps = 0;
};

struct MapHealthNote {
    bool warn = false;
    std::string text;   // the info label's text while warn: two short lines
};

// The operator's words (Chinese) for an exchange cause; the cause itself
// for one it does not know.
std::string zero_map_reason(const std::string& cause);

MapHealthNote map_health_note(const MapCounts& before, const MapCounts& now, const std::string& last_cause);
