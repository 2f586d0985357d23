/*
 * Passes values between threads by swapping buffer indices under a mutex, without copying bytes;
 * back_, ready_ and front_ stay a permutation of 0, 1 and 2.
 */
#include "latest_buffer.h"

#include <utility>

LatestBuffer::LatestBuffer(size_t bytes) : bytes_(bytes)
{
    for (auto& b : buffers_)
        b.reset(new uint8_t[bytes ? bytes : 1]());
}

void LatestBuffer::publish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(back_, ready_);
    fresh_ = true;
}

const uint8_t* LatestBuffer::take_latest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a fresh value, swapping would bring back an older one.
    if (fresh_) {
        std::swap(front_, ready_);
        fresh_ = false;
        any_ = true;
    }
    return any_ ? buffers_[front_].get() : nullptr;
}

uint8_t* LatestBuffer::newest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_[ready_].get();
}
