#include "slot_placing.h"

#include "valve_map_hash.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int64_t slot_lines = belt::rgb_frame_lines;

const uint8_t* no_valve_fired()
{
    static const std::vector<uint8_t> zero(size_t(slot_lines) * belt::valve_channels / 8, 0);
    return zero.data();
}

const uint8_t* bits_of(const SavedValveMap& m)
{
    return reinterpret_cast<const uint8_t*>(m.map.constData());
}

// The emitted map each received one is, found forward in emission order (a
// link lost on the way drops maps, never reorders them); null when none.
std::vector<const PairOrigin*> origins_of(const std::vector<SavedValveMap>& received,
                                          const std::vector<PairOrigin>& origins)
{
    std::vector<const PairOrigin*> found(received.size(), nullptr);
    size_t next = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        const uint64_t hash = valve_map_hash(bits_of(received[i]), size_t(received[i].map.size()));
        for (size_t j = next; j < origins.size(); ++j) {
            if (origins[j].map_hash == hash) {
                found[i] = &origins[j];
                next = j + 1;
                break;
            }
        }
    }
    return found;
}

// The frame further from where the map laid it decides; nullopt when
// neither is placed.
std::optional<int64_t> frame_offset(const PairOrigin& o, int64_t slot_first_line)
{
    std::optional<int64_t> offset;
    for (const auto& line : {o.rgb_first_line, o.spectral_first_line}) {
        if (!line)
            continue;
        const int64_t d = *line - (slot_first_line + o.rows_moved);
        if (!offset || std::llabs(d) > std::llabs(*offset))
            offset = d;
    }
    return offset;
}

// Slot k is owed when its last row passed the valves, at
// P_st + 1024 (k + 2) + D, before the run ended.
int64_t owed_slots(const LowerRun& run)
{
    const int64_t span = run.end_position - run.start_position - run.delay;
    return span >= 0 ? std::max<int64_t>(0, span / slot_lines - 1) : 0;
}

// Its map came before slot k's first row reached the valves.
bool fired_in_time(const LowerRun& run, const LowerMapArrival& arrival, int64_t k)
{
    return arrival.position <= run.start_position + k * slot_lines + 2 * slot_lines + run.delay;
}

}  // namespace

std::vector<std::optional<FiredSlot>> fired_slots(const LowerRuns& lower, const std::vector<SavedValveMap>& received,
                                                  const std::vector<PairOrigin>& origins)
{
    std::vector<std::optional<FiredSlot>> out(origins.size());
    const std::vector<const PairOrigin*> origin = origins_of(received, origins);
    for (const LowerRun& run : lower.runs) {
        const int64_t owed = std::min<int64_t>(owed_slots(run), int64_t(run.maps.size()));
        for (int64_t k = 0; k < owed; ++k) {
            const LowerMapArrival& arrival = run.maps[size_t(k)];
            if (arrival.received >= received.size() || !origin[arrival.received] || !fired_in_time(run, arrival, k))
                continue;
            out[size_t(origin[arrival.received] - origins.data())] =
                FiredSlot{run.start_position + k * slot_lines, arrival.received};
        }
    }
    return out;
}

SlotFigures place_by_slot(const LowerRuns& lower, const std::vector<SavedValveMap>& received,
                          const std::vector<PairOrigin>& origins, std::vector<PlacedMap>& placed)
{
    SlotFigures f;
    f.runs = lower.runs.size();
    f.maps_outside_runs = lower.maps_outside_runs;
    if (!lower.runs.empty()) {
        f.first_start_position = lower.runs.front().start_position;
        f.first_end_position = lower.runs.front().end_position;
    }
    const std::vector<const PairOrigin*> origin = origins_of(received, origins);
    std::vector<int64_t> sizes;
    for (const LowerRun& run : lower.runs) {
        const int64_t owed = owed_slots(run);
        const int64_t kept = std::max<int64_t>(owed, int64_t(run.maps.size()));
        for (int64_t k = 0; k < kept; ++k) {
            const int64_t first_line = run.start_position + k * slot_lines;
            // A map the log has and the map file not fired nothing known.
            const LowerMapArrival* arrival =
                k < int64_t(run.maps.size()) && run.maps[size_t(k)].received < received.size() ? &run.maps[size_t(k)]
                                                                                                : nullptr;
            const bool in_time = arrival && fired_in_time(run, *arrival, k);
            if (k < owed) {
                ++f.owed;
                f.slots_fired += in_time;
                f.maps_late += arrival && !in_time;
                f.slots_without_map += !arrival;
                placed.push_back({first_line, in_time ? bits_of(received[arrival->received]) : no_valve_fired()});
            }
            if (!in_time || !origin[arrival->received])
                continue;
            if (const auto offset = frame_offset(*origin[arrival->received], first_line)) {
                ++f.maps_compared;
                f.maps_off_stretch += std::llabs(*offset) > on_stretch_lines;
                if (!f.offset_largest || std::llabs(*offset) > std::llabs(*f.offset_largest))
                    f.offset_largest = offset;
                sizes.push_back(std::llabs(*offset));
            }
        }
    }
    if (!sizes.empty()) {
        auto middle = sizes.begin() + ptrdiff_t(sizes.size() / 2);
        std::nth_element(sizes.begin(), middle, sizes.end());
        f.offset_typical = *middle;
    }
    return f;
}
