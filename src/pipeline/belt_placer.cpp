#include "belt_placer.h"

#include "floor_div.h"

#include <algorithm>
#include <cmath>

namespace {

// Enough to answer for buffers taken late: a spectral line's history over
// a few RGB frames, an RGB frame's over a few seconds.
constexpr size_t kept[2] = {1024, 16};

constexpr int64_t min_pace_pulses = 64;

int index_of(BeltCamera c) { return c == BeltCamera::spectral ? 0 : 1; }

}  // namespace

void BeltPlacer::begin_run()
{
    *this = BeltPlacer();
}

std::optional<BeltPlacer::Seen> BeltPlacer::newest_before(BeltCamera camera, int64_t time_ns) const
{
    for (const Seen& s : seen_[index_of(camera)])
        if (s.time_ns <= time_ns)
            return s;
    return std::nullopt;
}

std::optional<BeltPlacer::Seen> BeltPlacer::oldest_after(BeltCamera camera, int64_t time_ns) const
{
    std::optional<Seen> found;
    for (const Seen& s : seen_[index_of(camera)]) {
        if (s.time_ns < time_ns)
            break;
        found = s;
    }
    return found;
}

int64_t BeltPlacer::position(BeltCamera camera, const Seen& seen) const
{
    return seen.counted_end + slip_[index_of(camera)];
}

BeltPlacer::Slip BeltPlacer::move_up(BeltCamera camera, int64_t pulses, bool restart)
{
    const int c = index_of(camera);
    Slip slip;
    slip.camera = camera;
    slip.pulses = pulses;
    slip.restart = restart;
    slip.at_start = !compared_[c];
    slip_[c] += pulses;
    if (camera == BeltCamera::rgb) {
        // Whole frames move its places; the rest moves the grid. The grid
        // stays where the lower machine's slots begin or up to a tolerance
        // before, so a frame is laid onto the slot it mostly covers and
        // waits for no later frame.
        const int64_t moved = phase_ + pulses + tolerance;
        phase_ = moved - floor_div(moved, frame_pulses) * frame_pulses - tolerance;
    }
    return slip;
}

BeltPlacer::Placed BeltPlacer::observe(BeltCamera camera, int64_t counted_end, int64_t time_ns, bool renumbered)
{
    const int c = index_of(camera);
    const BeltCamera other = camera == BeltCamera::spectral ? BeltCamera::rgb : BeltCamera::spectral;
    Placed placed;
    if (time_ns > 0) {
        // A camera that counts anew starts where the other camera is; a
        // camera behind the other's buffer before it missed what it is
        // behind by.
        // A camera that counts anew lies where the encoder is by the pace of
        // the freshest count, the other camera's or (both out) its own
        // before: a restart of both is placed by time. Never moved back:
        // the belt was not.
        if (renumbered) {
            if (const std::optional<int64_t> at = run_pulse_at(time_ns)) {
                placed.slip = move_up(camera, std::max<int64_t>(*at - (counted_end + slip_[c]), 0), true);
                compared_[c] = true;
            }
            // Its counts before mean nothing with the new one.
            seen_[c].clear();
        }
        if (const std::optional<Seen> them = newest_before(other, time_ns); them && !placed.slip) {
            const int64_t behind = position(other, *them) - (counted_end + slip_[c]);
            if (renumbered)
                placed.slip = move_up(camera, std::max<int64_t>(behind, 0), true);
            else if (behind > tolerance)
                placed.slip = move_up(camera, behind, false);
            compared_[c] = true;
        }
        // The spectral lines come close enough together to say where that
        // camera was when an RGB frame ended, from its first line after: an
        // RGB frame taken late still finds a spectral camera behind.
        if (camera == BeltCamera::rgb && !placed.slip) {
            if (const std::optional<Seen> line = oldest_after(BeltCamera::spectral, time_ns)) {
                const int64_t behind = counted_end + slip_[c] - position(BeltCamera::spectral, *line);
                if (behind > tolerance)
                    placed.slip = move_up(BeltCamera::spectral, behind, false);
                compared_[0] = true;
            }
        }
        std::deque<Seen>& mine = seen_[c];
        mine.push_front({time_ns, counted_end});
        if (mine.size() > kept[c])
            mine.pop_back();
    }
    placed.end = counted_end + slip_[c];
    return placed;
}

std::optional<int64_t> BeltPlacer::run_pulse_at(int64_t time_ns) const
{
    // From the camera seen last, whose count is the freshest; the spectral
    // lines (every fourth pulse) give the pace closest.
    std::optional<int64_t> at;
    int64_t freshest = 0;
    for (BeltCamera camera : {BeltCamera::spectral, BeltCamera::rgb}) {
        const std::deque<Seen>& seen = seen_[index_of(camera)];
        if (seen.size() < 2)
            continue;
        const Seen& newest = seen.front();
        // The pace over up to a second of the newest buffers.
        const Seen* older = nullptr;
        for (const Seen& s : seen) {
            if (newest.time_ns - s.time_ns > 1'000'000'000)
                break;
            if (s.time_ns < newest.time_ns && s.counted_end < newest.counted_end)
                older = &s;
        }
        // A few spectral lines are too short a time to tell the pace by.
        if (!older || newest.counted_end - older->counted_end < min_pace_pulses)
            continue;
        if (at && newest.time_ns <= freshest)
            continue;
        const double pulses_per_ns =
            double(newest.counted_end - older->counted_end) / double(newest.time_ns - older->time_ns);
        at = position(camera, newest) + std::llround(double(time_ns - newest.time_ns) * pulses_per_ns);
        freshest = newest.time_ns;
    }
    return at;
}

std::optional<int64_t> BeltPlacer::run_pulse_between(int64_t time_ns) const
{
    for (BeltCamera camera : {BeltCamera::spectral, BeltCamera::rgb}) {
        const std::optional<Seen> before = newest_before(camera, time_ns);
        const std::optional<Seen> after = oldest_after(camera, time_ns);
        if (!before || !after)
            continue;
        const int64_t from = position(camera, *before), to = position(camera, *after);
        if (after->time_ns == before->time_ns)
            return from;
        return from + std::llround(double(to - from) * double(time_ns - before->time_ns) /
                                   double(after->time_ns - before->time_ns));
    }
    return std::nullopt;
}

int64_t BeltPlacer::spectral_line_index(int64_t end) const
{
    return floor_div(end - spectral_line_pulses - phase_, spectral_line_pulses);
}

int64_t BeltPlacer::rgb_place(int64_t end) const
{
    return floor_div(end - frame_pulses - phase_ + frame_pulses / 2, frame_pulses);
}
