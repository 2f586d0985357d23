/*
 * Parses one line of the monitor's output into a MonitorLine, choosing by the second word. The
 * kind leaves Other only once the fields it needs have parsed, so a malformed line looks like an
 * unknown one.
 */
#include "monitor_lines.h"

#include <sstream>

MonitorLine parse_monitor_line(const std::string& line)
{
    MonitorLine m;
    std::istringstream in(line);
    std::string word;
    if (!(in >> m.seconds >> word))
        return m;
    if (word == "listening") {
        std::string address;
        in >> address;
        const size_t colon = address.rfind(':');
        if (colon != std::string::npos) {
            const long port = std::strtol(address.c_str() + colon + 1, nullptr, 10);
            if (port > 0 && port < 65536) {
                m.kind = MonitorLine::Listening;
                m.port = uint16_t(port);
            }
        }
    } else if (word == "connected") {
        m.kind = MonitorLine::Connected;
    } else if (word == "message") {
        int link;
        std::string code;
        if (in >> link >> code && code.size() == 1) {
            m.kind = MonitorLine::Message;
            m.code = code[0];
        }
    } else if (word == "lamp") {
        int link;
        long long seconds;
        if (in >> link >> seconds && seconds >= 0) {
            m.kind = MonitorLine::Lamp;
            m.lamp_seconds = uint32_t(seconds);
        }
    }
    return m;
}
