#pragma once
// When a map is of no more use. The lower machine's delay (`file_delay`) is
// counted in encoder pulses (valve rows): from the moment the cameras saw the
// last line of a frame's stretch to the moment its first row reaches the
// valves. The stretch has passed the valves a frame later; a map that comes
// after that fires on stems it never saw. While the classifier holds a pair,
// the cameras' later frames tell how far the belt has gone: once both have
// delivered more places beyond the held one than this, its map is late.

#include <algorithm>

constexpr int valve_frame_rows = 1024;

constexpr int places_a_map_may_wait(int delay_pulses)
{
    const int delay = std::max(delay_pulses, 0);
    return (delay + valve_frame_rows - 1) / valve_frame_rows;
}
