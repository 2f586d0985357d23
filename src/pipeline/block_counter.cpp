#include "block_counter.h"

namespace {

// GigE Vision streams of the first version number blocks 1 to 65535 and go
// on from 1 (0 is never a block ID).
constexpr uint64_t short_id_top = 0xFFFF;

}  // namespace

bool BlockCounter::seen_recently(int64_t index) const
{
    const int64_t back = index_ - index;
    return back >= 0 && back < reorder_window && (came_ >> back & 1u);
}

void BlockCounter::remember(int64_t index)
{
    const int64_t back = index_ - index;
    if (back >= 0 && back < reorder_window)
        came_ |= uint64_t(1) << back;
}

BlockCounter::Place BlockCounter::count(uint64_t block_id)
{
    Place place;
    if (block_id == 0)
        return place;
    if (!started_) {
        started_ = true;
        last_id_ = block_id;
        place.index = index_ = 0;
        came_ = 1;
        return place;
    }
    // How far back the ID lies, across a wrap too; 0 when it is ahead.
    const bool short_ids = last_id_ <= short_id_top && block_id <= short_id_top;
    uint64_t back = 0;
    if (block_id <= last_id_)
        back = last_id_ - block_id;
    else if (short_ids && block_id > short_id_top - uint64_t(reorder_window) && last_id_ < uint64_t(reorder_window))
        back = last_id_ + short_id_top - block_id;   // came late from before the wrap
    int64_t step = 0;
    if (back == 0 && block_id > last_id_) {
        step = int64_t(block_id - last_id_);
    } else if (back < uint64_t(reorder_window)) {
        // Late or twice: its place is behind the newest.
        const int64_t index = index_ - int64_t(back);
        if (seen_recently(index)) {
            place.duplicate = true;
            return place;
        }
        remember(index);
        place.index = index;
        place.behind = true;
        return place;
    } else if (short_ids && last_id_ > short_id_top - wrap_window && block_id <= wrap_window) {
        step = int64_t(short_id_top - last_id_ + block_id);   // wrapped
    } else {
        place.renumbered = true;   // taken as the next buffer; placed by the caller
        step = 1;
    }
    last_id_ = block_id;
    index_ += step;
    came_ = step < reorder_window ? (came_ << step) | 1u : 1u;
    place.index = index_;
    place.skipped = place.renumbered ? 0 : step - 1;
    return place;
}
