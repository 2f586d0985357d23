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
    if (!burst.isEmpty()) {
        bursts.push_back(burst);
        waiting += burst.size();
    }
    return true;
}

QByteArray MonitorCommandStream::next_read()
{
    if (bursts.empty())
        return QByteArray();
    const QByteArray read = bursts.front().mid(head, monitor_read_size);
    head += read.size();
    waiting -= read.size();
    if (head == bursts.front().size()) {
        bursts.pop_front();
        head = 0;
    }
    return read;
}

void MonitorCommandStream::clear()
{
    bursts.clear();
    head = 0;
    waiting = 0;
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
