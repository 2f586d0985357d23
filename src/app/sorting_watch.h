#pragma once
// What the sorting page watches from tick to tick besides the links: valve
// maps that stopped coming, and trigger pulses a camera missed. Pure: counts
// and times in, the cause in force out (sorting_alarm.h words).

#include <cstdint>
#include <deque>
#include <string>

struct MapFlow {
    int64_t now_ms = 0;
    uint64_t maps = 0;              // maps the exchange made this far
    uint64_t spectral_frames = 0;   // frames each camera published this far
    uint64_t rgb_frames = 0;
    bool classifier_holds_pair = false;
};

// No map for a second while sorting runs: why. A camera that sends no frame
// for that long is out; with frames coming, a classifier holding its pair is
// what keeps the maps back. A belt slower than a map in a third of a second
// is given three of its usual gaps between maps (the median of the last
// few, the first counted from the start), and the run's first map start_ms:
// an ordinary frame of a slow belt is no stall.
class MapStallWatch {
public:
    static constexpr int64_t stall_ms = 1000;
    static constexpr int64_t start_ms = 5000;
    static constexpr int gaps_kept = 8;

    // At each start of sorting.
    void begin(const MapFlow& at_start);
    // The cause while no map has come for a while, empty while maps come.
    std::string observe(const MapFlow& now);
    // How long no map may come: stall_ms on a belt at its usual pace.
    int64_t allowed_ms() const;

private:
    MapFlow last_;
    int64_t map_ms_ = 0;
    int64_t spectral_ms_ = 0;
    int64_t rgb_ms_ = 0;
    std::deque<int64_t> gaps_;   // per map, between the ticks maps came
};

// Pulses a camera was found to have missed: shown for shown_ms after its
// count last grew.
class MissedPulseWatch {
public:
    static constexpr int64_t shown_ms = 10000;

    void begin(int64_t now_ms, int64_t spectral_missed, int64_t rgb_missed);
    std::string observe(int64_t now_ms, int64_t spectral_missed, int64_t rgb_missed);

private:
    int64_t seen_[2] = {0, 0};
    int64_t grew_ms_[2] = {0, 0};
    bool grew_[2] = {false, false};
};
