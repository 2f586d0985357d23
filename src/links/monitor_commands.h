#pragma once
// Commands from the monitor as the handler takes them. The monitor sends
// single ASCII digits '1' to '4', unframed, so one stray byte may mean
// "poweroff": what one notification brings is judged whole, and bytes that
// hold anything but commands are no commands at all. Accepted bytes are
// then read as the handler always read them: four at a time, the first of
// each counting (monitor_command); a read never joins two arrivals.

#include <QByteArray>

#include <deque>
#include <string>

bool is_monitor_command_byte(char c);

class MonitorCommandStream {
public:
    // Takes what arrived together; false, keeping none of it, when any byte
    // of it is no command.
    bool feed(const QByteArray& burst);

    // The next read of up to four accepted bytes, never across two bursts
    // (each arrival counts on its own); empty when none wait.
    QByteArray next_read();

    int pending() const { return waiting; }
    void clear();

private:
    std::deque<QByteArray> bursts;
    int head = 0;   // bytes of the front burst already read
    int waiting = 0;
};

// The console line for a refused burst.
std::string refused_monitor_line(const QByteArray& burst);
