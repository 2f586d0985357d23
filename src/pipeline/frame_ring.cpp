#include "frame_ring.h"

#include "threads/console.h"

#include <algorithm>
#include <chrono>
#include <cstring>

FrameRing::FrameRing(size_t slot_bytes, int slot_count, int lendable_slots)
    : slot_bytes_(slot_bytes), scratch_(new uint8_t[slot_bytes ? slot_bytes : 1]),
      users_(slot_count + lendable_slots, 0), lent_(users_.size(), false), frame_slots_(slot_count),
      lendable_slots_(lendable_slots)
{
    // Zeroed, so every page is in memory before the first frame: a page
    // fault per 4 KiB would slow the first frames of each slot.
    if (!shared_frames_dir.empty()) {
        // Where a classifier may read them in place (shared_frames.h).
        shared_ = std::make_unique<SharedArea>(shared_frames_dir, slot_capacity() * users_.size(), 0640);
        if (!shared_->ok()) {
            console_line("*** frames are kept in private memory, shared frames are not offered: " +
                         shared_->error() + " ***");
            shared_.reset();
        }
    }
    for (size_t i = 0; i < users_.size(); ++i) {
        if (shared_) {
            slot_at_.push_back(shared_->base() + i * slot_capacity());
        } else {
            slots_.emplace_back(new uint8_t[slot_capacity()]());
            slot_at_.push_back(slots_.back().get());
        }
    }
}

int FrameRing::held_slots_locked() const
{
    int held = 0;
    for (size_t i = 0; i < users_.size(); ++i)
        held += users_[i] > 0 && !lent_[i];
    return held;
}

int FrameRing::take_free_slot_locked()
{
    if (held_slots_locked() >= frame_slots_)
        return -1;
    for (size_t i = 0; i < users_.size(); ++i) {
        if (users_[i] == 0) {
            users_[i] = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

int FrameRing::reclaim_oldest_locked()
{
    for (PublishedFrame& f : waiting_) {
        if (f.dropped() || users_[f.slot] != 1)
            continue;  // pinned by the display
        const int slot = f.slot;
        if (newest_.slot == slot && newest_.fill == f.fill)
            newest_ = PublishedFrame();
        // The queue's hold on the slot passes to the fill.
        f.slot = -1;
        f.data = nullptr;
        ++dropped_;
        return slot;
    }
    return -1;
}

// Accepts slot -1, so callers may release a dropped frame without checking it first.
void FrameRing::return_slot_locked(int slot)
{
    if (slot >= 0 && users_[slot] > 0)
        --users_[slot];
}

void FrameRing::choose_fill_slot_locked()
{
    if (filling_ != -2)
        return;
    filling_ = take_free_slot_locked();
    if (filling_ < 0)
        filling_ = reclaim_oldest_locked();
    ++fill_serial_;
    filled_ = 0;
    filled_place_ = -1;
    filled_renumbered_ = false;
    closed_ = false;
}

uint8_t* FrameRing::fill_buffer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    choose_fill_slot_locked();
    return filling_ >= 0 ? slot_at_[filling_] : scratch_.get();
}

void FrameRing::warm_free_slots()
{
    for (size_t i = 0; i < slot_at_.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (users_[i] != 0)
                continue;
            users_[i] = 1;  // held while it is written, so no fill takes it meanwhile
        }
        std::memset(slot_at_[i], 0, slot_bytes_);
        std::lock_guard<std::mutex> lock(mutex_);
        return_slot_locked(int(i));
    }
}

PublishedFrame FrameRing::publish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    choose_fill_slot_locked();
    const int slot = filling_;
    filling_ = -2;
    end_fill_locked(FillState::published);
    // The slot's holder passes from the producer to the queue.
    return enqueue_locked(slot);
}

PublishedFrame FrameRing::enqueue_locked(int slot)
{
    PublishedFrame frame;
    frame.slot = slot;
    frame.data = slot >= 0 ? slot_at_[slot] : nullptr;
    frame.sequence = next_sequence_++;
    frame.run = run_;
    frame.fill = fill_serial_;
    frame.tag = fill_tag_;
    fill_tag_ = FrameTag();
    ++published_;
    // Frames nobody placed are placed by their order.
    newest_place_ = frame.tag.place >= 0 ? frame.tag.place : int64_t(frame.sequence);
    // A frame the camera lost is not one the ring dropped.
    if (frame.dropped() && !frame.tag.lost)
        ++dropped_;
    else if (!frame.dropped())
        newest_ = frame;
    waiting_.push_back(frame);
    if (publish_waiters_ > 0)
        frame_published_.notify_all();
    return frame;
}

PublishedFrame FrameRing::publish_lost(int64_t place)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The fill under way, if any, keeps its own tag.
    const FrameTag filling = fill_tag_;
    fill_tag_ = FrameTag();
    fill_tag_.place = place;
    fill_tag_.lost = true;
    PublishedFrame frame = enqueue_locked(-1);
    fill_tag_ = filling;
    return frame;
}

void FrameRing::abandon_fill()
{
    fill_tag_ = FrameTag();
    std::lock_guard<std::mutex> lock(mutex_);
    if (filling_ >= 0)
        return_slot_locked(filling_);
    if (filling_ != -2)
        end_fill_locked(FillState::given_up);
    filling_ = -2;
}

void FrameRing::end_fill_locked(FillState state)
{
    if (watched_ == fill_serial_ && watched_state_ == FillState::filling)
        watched_state_ = state;
    if (fill_waiters_ > 0)
        fill_changed_.notify_all();
}

void FrameRing::note_filled(size_t bytes, int64_t place, bool renumbered)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = filled_ == 0;
    filled_ = std::min(std::max(filled_, bytes), slot_bytes_);
    filled_place_ = place;
    filled_renumbered_ = renumbered;
    if (fill_waiters_ > 0 && watched_ == fill_serial_ && filled_ >= fill_wanted_)
        fill_changed_.notify_all();
    if (first && publish_waiters_ > 0)
        frame_published_.notify_all();
}

bool FrameRing::watch_fill(FillWatch& fill)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (filling_ < 0 || filled_ == 0)
        return false;
    ++users_[filling_];
    fill.serial = fill_serial_;
    fill.run = run_;
    fill.place = filled_place_ >= 0 ? filled_place_ : int64_t(next_sequence_);
    fill.renumbered = filled_renumbered_;
    fill.data = slots_[filling_].get();
    fill.slot = filling_;
    watched_ = fill_serial_;
    watched_state_ = FillState::filling;
    return true;
}

FrameRing::FillState FrameRing::fill_state(const FillWatch& fill, size_t& filled) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fill.serial != watched_)
        return FillState::given_up;
    filled = watched_state_ == FillState::published ? slot_bytes_
             : watched_state_ == FillState::filling  ? filled_
                                                     : 0;
    return watched_state_;
}

void FrameRing::wait_fill(const FillWatch& fill, size_t bytes, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++fill_waiters_;
    fill_wanted_ = bytes;
    fill_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return fill.serial != watched_ || watched_state_ != FillState::filling || filled_ >= bytes;
    });
    --fill_waiters_;
}

void FrameRing::end_watch(const FillWatch& fill)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fill.serial == watched_)
        watched_ = 0;
    return_slot_locked(fill.slot);
}

uint8_t* FrameRing::lend_slot()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::count(lent_.begin(), lent_.end(), true) >= lendable_slots_)
        return nullptr;
    // Frames hold at most frame_slots_ slots, so one is always free here.
    for (size_t i = 0; i < users_.size(); ++i) {
        if (users_[i] == 0) {
            users_[i] = 1;
            lent_[i] = true;
            return slot_at_[i];
        }
    }
    return nullptr;
}

int FrameRing::lent_slot_locked(const uint8_t* data) const
{
    for (size_t i = 0; i < slot_at_.size(); ++i)
        if (lent_[i] && slot_at_[i] == data)
            return static_cast<int>(i);
    return -1;
}

bool FrameRing::is_lent(const uint8_t* data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_slot_locked(data) >= 0;
}

PublishedFrame FrameRing::publish_lent(const uint8_t* data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int slot = lent_slot_locked(data);
    if (slot >= 0) {
        // The lender's hold passes to the queue.
        lent_[slot] = false;
        if (held_slots_locked() > frame_slots_) {
            const int reclaimed = reclaim_oldest_locked();
            if (reclaimed >= 0) {
                return_slot_locked(reclaimed);
            } else {
                return_slot_locked(slot);
                slot = -1;
            }
        }
    }
    ++fill_serial_;
    closed_ = false;
    return enqueue_locked(slot);
}

void FrameRing::return_lent(const uint8_t* data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int slot = lent_slot_locked(data);
    if (slot < 0)
        return;
    lent_[slot] = false;
    return_slot_locked(slot);
}

bool FrameRing::take(PublishedFrame& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty())
        return false;
    // The count is left as it is: the queue's hold is now the caller's, to be ended with
    // release().
    frame = waiting_.front();
    waiting_.pop_front();
    return true;
}

bool FrameRing::peek(PublishedFrame& frame) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty())
        return false;
    frame = waiting_.front();
    return true;
}

bool FrameRing::wait_published(int timeout_ms, uint64_t fill_after) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++publish_waiters_;
    bool published = false;
    frame_published_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        published = !waiting_.empty();
        return published || (fill_after != UINT64_MAX && filling_ >= 0 && filled_ > 0 && fill_serial_ > fill_after);
    });
    --publish_waiters_;
    return published;
}

int64_t FrameRing::newest_place() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_place_;
}

void FrameRing::release(const PublishedFrame& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return_slot_locked(frame.slot);
}

int FrameRing::publish_waiters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return publish_waiters_;
}

bool FrameRing::pin_newest(PublishedFrame& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a frame still held by the queue or the exchange has valid data.
    if (newest_.slot < 0 || users_[newest_.slot] == 0 || newest_.run != run_)
        return false;
    ++users_[newest_.slot];
    frame = newest_;
    return true;
}

void FrameRing::unpin(const PublishedFrame& frame)
{
    release(frame);
}

void FrameRing::close_run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool FrameRing::run_over(uint64_t run) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With run_ at 3, run 2 is over at once, run 3 only when closed, drained and not filling, and
    // run 4 is not over.
    return run < run_ || (run == run_ && closed_ && waiting_.empty() && filling_ == -2);
}

int FrameRing::begin_run(uint64_t run)
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    int discarded = static_cast<int>(waiting_.size());
    for (const PublishedFrame& f : waiting_)
        return_slot_locked(f.slot);
    waiting_.clear();
    run_ = run > run_ ? run : run_ + 1;
    next_sequence_ = 0;
    newest_ = PublishedFrame();
    newest_place_ = -1;
    return discarded;
}

uint64_t FrameRing::dropped_count() const
{
    // Never reset by begin_run(), so SendThread compares it with an earlier reading.
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

uint64_t FrameRing::published_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}

int FrameRing::waiting_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(waiting_.size());
}
