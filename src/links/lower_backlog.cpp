#include "links/lower_backlog.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

void LowerBacklog::advance(int64_t now_ms)
{
    if (last_now >= 0 && now_ms > last_now)
        clock += std::min(now_ms - last_now, longest_step);
    last_now = now_ms;
}

void LowerBacklog::written(int64_t bytes, bool map)
{
    if (bytes <= 0)
        return;
    handed += bytes;
    if (map)
        maps.push_back({handed, clock});
}

void LowerBacklog::waiting(int64_t bytes)
{
    const int64_t taken = handed - std::max<int64_t>(bytes, 0);
    while (!maps.empty() && maps.front().end <= taken)
        maps.pop_front();
}

int64_t LowerBacklog::oldest_age_ms() const
{
    return maps.empty() ? 0 : clock - maps.front().at;
}

int LowerBacklog::clear()
{
    const int lost = int(maps.size());
    maps.clear();
    handed = 0;
    return lost;
}

int64_t kernel_unsent_bytes(intptr_t fd)
{
    int unsent = 0;
    if (fd < 0 || ::ioctl(int(fd), SIOCOUTQ, &unsent) != 0 || unsent < 0)
        return 0;
    return unsent;
}

std::string lower_late_line(int64_t age_ms, int64_t limit_ms)
{
    return "*** lower machine is late: a valve map has waited " + std::to_string(age_ms) +
           " ms for it, more than the " + std::to_string(limit_ms) + " ms a map may wait; its link is let go ***";
}

std::string lower_lost_line(int maps)
{
    return "*** " + std::to_string(maps) + " valve map" + (maps == 1 ? "" : "s") +
           " handed to the lower machine " + (maps == 1 ? "was" : "were") +
           " not taken by it: lost with its link ***";
}

std::string lower_dropped_line(uint64_t maps)
{
    return "*** " + std::to_string(maps) + " valve map" + (maps == 1 ? "" : "s") +
           " not sent while the lower machine was away: no valve fired there ***";
}
