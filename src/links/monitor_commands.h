#pragma once
// Commands from the monitor as the handler takes them. The monitor sends
// single ASCII digits '1' to '4', unframed, so one stray byte may mean
// "poweroff": what one notification brings is judged whole, and bytes that
// hold anything but commands are no commands at all. Accepted bytes are
// then read as the handler always read them: four at a time, the first of
// each counting (monitor_command); a read never joins two arrivals.
//
// What waits is bounded: one command of each kind at most, at the place of
// its latest arrival. A command repeated adds nothing (a start while running
// is refused, a stop while stopped does nothing, the lamp time is the same
// answer, a power-off happens once), and the last of each kind keeps the
// state the monitor asked for last; so a flood of one digit costs four bytes
// and a different command behind it waits for one read, not for the flood.

#include <QByteArray>

#include <cstdint>

#include <deque>
#include <string>

bool is_monitor_command_byte(char c);

class MonitorCommandStream {
public:
    // Takes what arrived together; false, keeping none of it, when any byte
    // of it is no command.
    bool feed(const QByteArray& burst);

    // The command byte of the next read, empty when none waits.
    QByteArray next_read();

    int pending() const { return int(waiting.size()); }
    // Commands that arrived and were folded into a later one of their kind.
    uint64_t folded() const { return folded_; }
    void clear();

private:
    void take(char command);
    std::deque<char> waiting;   // at most one of each kind
    uint64_t folded_ = 0;
};

// The console line for a refused burst.
std::string refused_monitor_line(const QByteArray& burst);
