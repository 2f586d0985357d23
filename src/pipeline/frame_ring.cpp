#include "frame_ring.h"

FrameRing::FrameRing(size_t slot_bytes, int slot_count)
    : slot_bytes_(slot_bytes), scratch_(new uint8_t[slot_bytes ? slot_bytes : 1]), users_(slot_count, 0)
{
    for (int i = 0; i < slot_count; ++i)
        slots_.emplace_back(new uint8_t[slot_bytes ? slot_bytes : 1]);
}

int FrameRing::take_free_slot_locked()
{
    for (size_t i = 0; i < users_.size(); ++i) {
        if (users_[i] == 0) {
            users_[i] = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void FrameRing::return_slot_locked(int slot)
{
    if (slot >= 0 && users_[slot] > 0)
        --users_[slot];
}

uint8_t* FrameRing::fill_buffer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (filling_ == -2)
        filling_ = take_free_slot_locked();
    return filling_ >= 0 ? slots_[filling_].get() : scratch_.get();
}

PublishedFrame FrameRing::publish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (filling_ == -2)
        filling_ = take_free_slot_locked();
    PublishedFrame frame;
    frame.slot = filling_;
    frame.data = filling_ >= 0 ? slots_[filling_].get() : nullptr;
    frame.sequence = next_sequence_++;
    frame.run = run_;
    frame.tag = fill_tag_;
    fill_tag_ = FrameTag();
    ++published_;
    if (frame.dropped())
        ++dropped_;
    else
        newest_ = frame;
    // The slot's holder passes from the producer to the queue.
    waiting_.push_back(frame);
    filling_ = -2;
    return frame;
}

void FrameRing::abandon_fill()
{
    fill_tag_ = FrameTag();
    std::lock_guard<std::mutex> lock(mutex_);
    if (filling_ >= 0)
        return_slot_locked(filling_);
    filling_ = -2;
}

bool FrameRing::take(PublishedFrame& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty())
        return false;
    frame = waiting_.front();
    waiting_.pop_front();
    return true;
}

void FrameRing::release(const PublishedFrame& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return_slot_locked(frame.slot);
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

int FrameRing::begin_run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int discarded = static_cast<int>(waiting_.size());
    for (const PublishedFrame& f : waiting_)
        return_slot_locked(f.slot);
    waiting_.clear();
    ++run_;
    next_sequence_ = 0;
    newest_ = PublishedFrame();
    return discarded;
}

uint64_t FrameRing::dropped_count() const
{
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
