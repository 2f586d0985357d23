#include "slot_layer.h"

#include "floor_div.h"

#include <algorithm>
#include <cstring>

namespace {

void or_bytes(uint8_t* to, const uint8_t* from, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        to[i] = uint8_t(to[i] | from[i]);
}

}  // namespace

SlotLayer::SlotLayer() : tail_(new uint8_t[valve_map_bytes]()), last_map_(new uint8_t[valve_map_bytes]()) {}

void SlotLayer::begin(int64_t anchor)
{
    anchor_ = anchor;
    next_slot_ = 0;
    std::memset(tail_.get(), 0, valve_map_bytes);
    tail_rows_ = 0;
    grid_ = 0;
    last_start_.reset();
}

void SlotLayer::reanchor(int64_t anchor, const Buffer& buffer, const Done& done)
{
    anchor_ = anchor;
    next_slot_ = 0;
    std::memset(tail_.get(), 0, size_t(tail_rows_) * row_bytes);
    tail_rows_ = 0;
    if (!last_start_)
        return;
    // Its rows before the new slot 0 went to the lower machine of before.
    const uint64_t lost_before = rows_lost_;
    const int64_t start = *last_start_;
    const int64_t place = floor_div(start - grid_, slot_pulses);
    lay(last_map_.get(), place, start, buffer, done);
    rows_lost_ = lost_before;
}

int SlotLayer::lay(const uint8_t* place_map, int64_t place, std::optional<int64_t> start, const Buffer& buffer,
                   const Done& done)
{
    if (start)
        grid_ = *start - place * slot_pulses;
    const int64_t begins = start.value_or(grid_ + place * slot_pulses);
    if (place_map != last_map_.get())
        std::memcpy(last_map_.get(), place_map, valve_map_bytes);
    last_start_ = begins;

    const int64_t from_anchor = begins - anchor_;
    const int64_t slot = floor_div(from_anchor + snap, slot_pulses);
    const int moved = int(std::max<int64_t>(0, from_anchor - slot * slot_pulses));
    if (slot + 1 < next_slot_) {
        rows_lost_ += mask_rows;
        return 0;
    }
    int sent = 0;
    if (slot >= next_slot_)
        sent = emit_through(slot, place_map, moved, buffer, done);
    else
        rows_lost_ += uint64_t(mask_rows - moved);
    if (moved > 0)
        owe(place_map + size_t(mask_rows - moved) * row_bytes, moved);
    return sent;
}

int SlotLayer::emit_through(int64_t slot, const uint8_t* place_map, int rows_moved, const Buffer& buffer,
                            const Done& done)
{
    int sent = 0;
    while (next_slot_ <= slot) {
        uint8_t* map = buffer();
        std::memcpy(map, tail_.get(), size_t(tail_rows_) * row_bytes);
        std::memset(map + size_t(tail_rows_) * row_bytes, 0, size_t(mask_rows - tail_rows_) * row_bytes);
        Slot laid;
        laid.slot = next_slot_;
        if (next_slot_ == slot) {
            or_bytes(map + size_t(rows_moved) * row_bytes, place_map, size_t(mask_rows - rows_moved) * row_bytes);
            laid.has_place = true;
            laid.rows_moved = rows_moved;
        }
        std::memset(tail_.get(), 0, size_t(tail_rows_) * row_bytes);
        tail_rows_ = 0;
        ++next_slot_;
        ++sent;
        done(map, laid);
    }
    return sent;
}

void SlotLayer::owe(const uint8_t* rows, int count)
{
    or_bytes(tail_.get(), rows, size_t(count) * row_bytes);
    tail_rows_ = std::max(tail_rows_, count);
}
