#pragma once
// Lays the valve map of each place onto the lower machine's slots. The lower
// machine fires its k-th map on the k-th 1024 encoder pulses after it got
// "st"; a place's frames cover 1024 pulses of their own, which lie off those
// slots by what the RGB camera missed (or by where "st" fell). So a place's
// rows go to the slot it begins in, moved down by its offset, and its last
// rows wait for the next slot, as the padding carry does. A slot's map goes
// out once every place that overlaps it is in: with the offset up to a slot,
// that is when the place beginning in it is laid.
//
// Belt that no camera frame covers (pulses the RGB camera missed) fires no
// valve; rows of a place whose slot has gone out already are lost and
// counted. Pure: maps in, maps out; one thread.

#include "valve_map.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class SlotLayer {
public:
    static constexpr int64_t slot_pulses = mask_rows;
    static constexpr int row_bytes = valve_channels / 8;
    // A place beginning at most this many pulses before a slot is laid at
    // the slot's start: two cameras' time stamps cannot place it closer, and
    // laying it a slot earlier would hold that slot's map for a whole place.
    static constexpr int64_t snap = 12;

    SlotLayer();

    // What a laid slot map holds.
    struct Slot {
        int64_t slot = 0;        // from the anchor's slot 0
        bool has_place = false;  // the place laid last begins in it
        int rows_moved = 0;      // rows that place lies below the slot's start
    };
    // Where each slot map is written, and who takes it when it is whole.
    using Buffer = std::function<uint8_t*()>;
    using Done = std::function<void(const uint8_t* map, const Slot& slot)>;

    // Slot 0 begins at run pulse `anchor`; nothing is owed yet.
    void begin(int64_t anchor);
    // The lower machine counts anew from run pulse `anchor`: slots are
    // numbered from there, and the place laid last gives the rows it owes
    // the new slot 0.
    void reanchor(int64_t anchor, const Buffer& buffer, const Done& done);

    // The map of `place` (valve_map_bytes), whose first row lies at run pulse
    // `start` (none: where the places before put it). Returns how many slot
    // maps went out.
    int lay(const uint8_t* place_map, int64_t place, std::optional<int64_t> start, const Buffer& buffer,
            const Done& done);

    // Rows that fell on slots already sent, over the layer's life.
    uint64_t rows_lost() const { return rows_lost_; }

private:
    int64_t anchor_ = 0;
    int64_t next_slot_ = 0;
    // Rows owed to slot next_slot_, from its start; zero beyond tail_rows_.
    std::unique_ptr<uint8_t[]> tail_;
    int tail_rows_ = 0;
    // Run pulse of place 0's start, as the last placed frame put it.
    int64_t grid_ = 0;
    // The place laid last, for a new anchor.
    std::unique_ptr<uint8_t[]> last_map_;
    std::optional<int64_t> last_start_;
    uint64_t rows_lost_ = 0;

    int emit_through(int64_t slot, const uint8_t* place_map, int rows_moved, const Buffer& buffer,
                     const Done& done);
    void owe(const uint8_t* rows, int count);
};
