#include "pair_recorder.h"

#include "pair_recording.h"
#include "pipeline/send_thread.h"
#include "pipeline/valve_map.h"
#include "valve_map_hash.h"

#include <PvSim.h>

#include <algorithm>

namespace {

// Block IDs start at 1; 0 is a frame nobody tagged.
std::optional<int64_t> belt_line(const char* mac, uint64_t block_id)
{
    if (block_id == 0)
        return std::nullopt;
    return pvsim::belt_position(mac, block_id);
}

}  // namespace

void PairRecorder::install(PairRecording* recording)
{
    recording_ = recording;
    valve_map_hook = [this](const ValveMapOrigin& origin) { record(origin); };
    valve_map_taken_hook = [this](bool of_ended_run) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ < of_ended_run_.size()) {
            of_ended_run_[taken_] = of_ended_run;
            if (of_ended_run && recording_)
                recording_->not_sent(origins_[taken_].index);
        }
        ++taken_;
    };
}

void PairRecorder::uninstall()
{
    valve_map_hook = nullptr;
    valve_map_taken_hook = nullptr;
}

void PairRecorder::record(const ValveMapOrigin& o)
{
    PairOrigin p;
    p.index = o.index;
    p.run = o.rgb.run;
    p.classified = o.classified;
    p.spectral_dropped = o.spectral.dropped();
    p.rgb_dropped = o.rgb.dropped();
    p.spectral_first_line = belt_line(pvsim::spectral_mac, o.spectral.tag.first_block);
    p.spectral_last_line = belt_line(pvsim::spectral_mac, o.spectral.tag.last_block);
    p.rgb_first_line = belt_line(pvsim::rgb_mac, o.rgb.tag.first_block);
    if (o.spectral.tag.last_ns > 0 && o.rgb.tag.last_ns > 0)
        p.last_line_ns = std::max(o.spectral.tag.last_ns, o.rgb.tag.last_ns);
    p.map_hash = valve_map_hash(o.map, valve_map_bytes);
    p.rows_moved = o.rows_moved;
    // A recording keeps the pair's own map, which its masks make offline.
    if (recording_ && o.classified && o.place_map && !p.spectral_dropped && !p.rgb_dropped && p.spectral_first_line &&
        p.rgb_first_line)
        recording_->offer({o.index, p.run, *p.rgb_first_line, *p.spectral_first_line, o.spectral.data, o.rgb.data,
                           o.place_map});
    std::lock_guard<std::mutex> lock(mutex_);
    origins_.push_back(p);
    of_ended_run_.push_back(false);
}

std::vector<PairOrigin> PairRecorder::origins() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PairOrigin> sent;
    for (size_t i = 0; i < origins_.size(); ++i)
        if (!of_ended_run_[i])
            sent.push_back(origins_[i]);
    return sent;
}
