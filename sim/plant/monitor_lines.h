#pragma once
// What monitor_sim prints, as the launcher needs it: "SECONDS listening
// HOST:PORT", "SECONDS message LINK CODE HEX", "SECONDS lamp LINK N HEX", ...

#include <cstdint>
#include <string>

struct MonitorLine {
    enum Kind { Listening, Connected, Message, Lamp, Other };
    Kind kind = Other;
    double seconds = 0;        // CLOCK_MONOTONIC
    uint16_t port = 0;         // Listening
    char code = 0;             // Message: '1' started, '2' stopped, '4' going down, '6' up, '7' reconnected
    uint32_t lamp_seconds = 0; // Lamp
};

MonitorLine parse_monitor_line(const std::string& line);
