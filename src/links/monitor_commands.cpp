#include "links/monitor_commands.h"

#include <cstdio>

static constexpr int monitor_read_size = 4;
static constexpr int shown_bytes = 8;

bool is_monitor_command_byte(char c)
{
    return c >= '1' && c <= '4';
}

bool MonitorCommandStream::feed(const QByteArray& burst)
{
    for (char c : burst)
        if (!is_monitor_command_byte(c))
            return false;
    for (int at = 0; at < burst.size(); at += monitor_read_size)
        take(burst[at]);
    return true;
}

void MonitorCommandStream::take(char command)
{
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (*it == command) {
            waiting.erase(it);
            ++folded_;
            break;
        }
    waiting.push_back(command);
}

QByteArray MonitorCommandStream::next_read()
{
    if (waiting.empty())
        return QByteArray();
    const char command = waiting.front();
    waiting.pop_front();
    return QByteArray(1, command);
}

void MonitorCommandStream::clear()
{
    waiting.clear();
}

std::string refused_monitor_line(const QByteArray& burst)
{
    std::string shown;
    for (int i = 0; i < burst.size() && i < shown_bytes; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", unsigned(uint8_t(burst[i])));
        shown += hex;
    }
    if (burst.size() > shown_bytes)
        shown += " ...";
    return "*** monitor bytes ignored, not all commands ('1' to '4'):" + shown + " (" +
           std::to_string(burst.size()) + (burst.size() == 1 ? " byte" : " bytes") + ") ***";
}
