#pragma once
// What waits for the lower machine: the valve maps handed to its socket and
// not yet taken, each with the time it was handed over. A map is of use only
// until its stretch of belt reaches the valves, so the link is judged by the
// age of the oldest map still waiting, not by the bytes.

#include <cstdint>
#include <deque>
#include <string>

class LowerBacklog {
public:
    // A held GUI thread (a blocking PLC command, the repeat valve test)
    // moves the clock by at most `longest_step_ms` at a time: maps that
    // could not be offered to the kernel meanwhile are not the lower
    // machine's delay.
    explicit LowerBacklog(int64_t longest_step_ms = 250) : longest_step(longest_step_ms) {}

    // The monotonic time, whenever the GUI thread gets to the link.
    void advance(int64_t now_ms);
    // Bytes handed to the socket, a valve map or another frame.
    void written(int64_t bytes, bool map);
    // Of all bytes handed over, `bytes` are not yet taken by the peer.
    void waiting(int64_t bytes);

    int maps_waiting() const { return int(maps.size()); }
    // 0 when no map waits.
    int64_t oldest_age_ms() const;
    // Forgets what waits, as when its socket is let go; returns the maps
    // that were waiting.
    int clear();

private:
    struct Map {
        int64_t end;  // offset of its last byte + 1 in all bytes handed over
        int64_t at;   // clock when handed over
    };
    std::deque<Map> maps;
    int64_t handed = 0;
    int64_t clock = 0;
    int64_t last_now = -1;
    int64_t longest_step;
};

// The bytes the kernel still holds for a connected TCP socket (not yet
// acknowledged by the peer); 0 when it cannot tell.
int64_t kernel_unsent_bytes(intptr_t fd);

std::string lower_late_line(int64_t age_ms, int64_t limit_ms);
std::string lower_lost_line(int maps);
// The maps not sent while no lower machine took them, said once the link is
// back or sorting stops.
std::string lower_dropped_line(uint64_t maps);
