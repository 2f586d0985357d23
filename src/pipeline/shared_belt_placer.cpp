#include "shared_belt_placer.h"

SharedBeltPlacer belt_placer;

void SharedBeltPlacer::begin_run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    placer_.begin_run();
    missed_[0] = missed_[1] = 0;
    spectral_moves_ = spectral_moves_told_ = 0;
}

void SharedBeltPlacer::count(const std::optional<BeltPlacer::Slip>& slip)
{
    if (slip && !slip->restart && !slip->at_start)
        missed_[slip->camera == BeltCamera::spectral ? 0 : 1] += slip->pulses;
    // Either camera moved moves where the spectral lines are cut.
    if (slip && !slip->at_start)
        ++spectral_moves_;
}

SharedBeltPlacer::Line SharedBeltPlacer::place_spectral_line(int64_t count_index, int64_t time_ns, bool renumbered)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const BeltPlacer::Placed p = placer_.observe(
        BeltCamera::spectral, (count_index + 1) * BeltPlacer::spectral_line_pulses, time_ns, renumbered);
    count(p.slip);
    const bool moved = spectral_moves_ != spectral_moves_told_;
    spectral_moves_told_ = spectral_moves_;
    return {placer_.spectral_line_index(p.end), p.slip, moved};
}

SharedBeltPlacer::Frame SharedBeltPlacer::place_rgb_frame(int64_t count_index, int64_t time_ns, bool renumbered)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const BeltPlacer::Placed p =
        placer_.observe(BeltCamera::rgb, (count_index + 1) * BeltPlacer::frame_pulses, time_ns, renumbered);
    count(p.slip);
    return {placer_.rgb_place(p.end), p.end - BeltPlacer::frame_pulses, p.slip};
}

int64_t SharedBeltPlacer::missed_pulses(BeltCamera camera) const
{
    return missed_[camera == BeltCamera::spectral ? 0 : 1];
}

std::optional<int64_t> SharedBeltPlacer::run_pulse_at(int64_t time_ns) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placer_.run_pulse_at(time_ns);
}

std::optional<int64_t> SharedBeltPlacer::run_pulse_between(int64_t time_ns) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placer_.run_pulse_between(time_ns);
}
