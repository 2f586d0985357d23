#include "sorting_watch.h"

#include "sorting_alarm.h"

#include <algorithm>
#include <vector>

void MapStallWatch::begin(const MapFlow& at_start)
{
    last_ = at_start;
    map_ms_ = spectral_ms_ = rgb_ms_ = at_start.now_ms;
    gaps_.clear();
}

int64_t MapStallWatch::allowed_ms() const
{
    if (gaps_.empty())
        return start_ms;
    std::vector<int64_t> sorted(gaps_.begin(), gaps_.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return std::max(stall_ms, 3 * sorted[sorted.size() / 2]);
}

std::string MapStallWatch::observe(const MapFlow& now)
{
    if (now.maps > last_.maps) {
        // The first from the start, which the start's own work lengthens.
        gaps_.push_back((now.now_ms - map_ms_) / int64_t(now.maps - last_.maps));
        if (gaps_.size() > size_t(gaps_kept))
            gaps_.pop_front();
        map_ms_ = now.now_ms;
    }
    if (now.spectral_frames != last_.spectral_frames)
        spectral_ms_ = now.now_ms;
    if (now.rgb_frames != last_.rgb_frames)
        rgb_ms_ = now.now_ms;
    last_ = now;
    const int64_t allowed = allowed_ms();
    if (now.now_ms - map_ms_ < allowed)
        return {};
    const bool spectral_out = now.now_ms - spectral_ms_ >= allowed;
    const bool rgb_out = now.now_ms - rgb_ms_ >= allowed;
    if (spectral_out && rgb_out)
        return cause_no_frames;
    if (now.classifier_holds_pair)
        return cause_classifier_holds;
    if (spectral_out)
        return cause_no_spectral_frames;
    if (rgb_out)
        return cause_no_rgb_frames;
    return cause_no_maps;
}

void MissedPulseWatch::begin(int64_t now_ms, int64_t spectral_missed, int64_t rgb_missed)
{
    seen_[0] = spectral_missed;
    seen_[1] = rgb_missed;
    grew_[0] = grew_[1] = false;
    grew_ms_[0] = grew_ms_[1] = now_ms;
}

std::string MissedPulseWatch::observe(int64_t now_ms, int64_t spectral_missed, int64_t rgb_missed)
{
    const int64_t counts[2] = {spectral_missed, rgb_missed};
    bool shown[2];
    for (int c : {0, 1}) {
        // A count that went down began anew with a run.
        if (counts[c] > seen_[c]) {
            grew_[c] = true;
            grew_ms_[c] = now_ms;
        }
        seen_[c] = counts[c];
        shown[c] = grew_[c] && now_ms - grew_ms_[c] < shown_ms;
    }
    if (shown[0] && shown[1])
        return cause_both_missed_pulses;
    if (shown[0])
        return cause_spectral_missed_pulses;
    if (shown[1])
        return cause_rgb_missed_pulses;
    return {};
}
