#include "belt_placer.h"

namespace {

constexpr size_t kept_per_camera = 64;

int index_of(BeltCamera c) { return c == BeltCamera::spectral ? 0 : 1; }

int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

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

BeltPlacer::Placed BeltPlacer::observe(BeltCamera camera, int64_t counted_end, int64_t time_ns, bool renumbered)
{
    const int c = index_of(camera);
    const BeltCamera other = camera == BeltCamera::spectral ? BeltCamera::rgb : BeltCamera::spectral;
    Placed placed;
    int64_t end = counted_end + slip_[c];
    if (time_ns > 0) {
        // A camera that counts anew starts where the other camera is; a
        // camera behind the other missed what it is behind by.
        if (const std::optional<Seen> them = newest_before(other, time_ns)) {
            const int64_t behind = them->end - end;
            if ((renumbered && behind > 0) || behind > tolerance) {
                Slip slip;
                slip.camera = camera;
                slip.pulses = behind;
                slip.restart = renumbered;
                slip.at_start = !compared_[c];
                slip_[c] += behind;
                end += behind;
                if (camera == BeltCamera::rgb) {
                    // Whole frames move its places; the rest moves the grid.
                    const int64_t frames = floor_div(behind + frame_pulses / 2, frame_pulses);
                    phase_ += behind - frames * frame_pulses;
                }
                placed.slip = slip;
            }
            compared_[c] = true;
        }
        std::deque<Seen>& mine = seen_[c];
        mine.push_front({time_ns, end});
        if (mine.size() > kept_per_camera)
            mine.pop_back();
    }
    placed.end = end;
    return placed;
}

int64_t BeltPlacer::spectral_line_index(int64_t end) const
{
    return floor_div(end - spectral_line_pulses - phase_, spectral_line_pulses);
}

int64_t BeltPlacer::rgb_place(int64_t end) const
{
    return floor_div(end - frame_pulses - phase_ + frame_pulses / 2, frame_pulses);
}
