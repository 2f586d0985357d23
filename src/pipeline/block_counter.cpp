#include "block_counter.h"

namespace {

// GigE Vision streams of the first version number blocks 1 to 65535 and go
// on from 1 (0 is never a block ID).
constexpr uint64_t short_id_top = 0xFFFF;

}  // namespace

BlockCounter::Place BlockCounter::count(uint64_t block_id)
{
    Place place;
    if (block_id == 0)
        return place;
    if (!started_) {
        started_ = true;
        last_id_ = block_id;
        place.index = index_ = 0;
        return place;
    }
    int64_t step = 1;
    if (block_id > last_id_) {
        step = int64_t(block_id - last_id_);
    } else if (last_id_ <= short_id_top && last_id_ - block_id > short_id_top / 2) {
        step = int64_t(short_id_top - last_id_ + block_id);   // wrapped
    } else {
        place.renumbered = true;   // taken as the next buffer
    }
    last_id_ = block_id;
    index_ += step;
    place.index = index_;
    place.skipped = step - 1;
    return place;
}
