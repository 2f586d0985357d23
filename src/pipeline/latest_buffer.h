#pragma once
// Three preallocated buffers for a value that one thread produces and another
// only ever shows: the producer never waits and never touches the buffer being
// read, the reader always gets the newest whole value (frames in between may
// be skipped).

#include <cstdint>
#include <memory>
#include <mutex>

class LatestBuffer {
public:
    explicit LatestBuffer(size_t bytes);

    // Producer: the buffer to fill, then publish() to make it the newest.
    uint8_t* back() { return buffers_[back_].get(); }
    void publish();

    // Reader: the newest published value, stable until the next call; null
    // before the first publication.
    const uint8_t* take_latest();

    // The buffer last published: only an identity to pass along, read it
    // through take_latest().
    uint8_t* newest();

    size_t bytes() const { return bytes_; }

private:
    size_t bytes_;
    std::unique_ptr<uint8_t[]> buffers_[3];
    int back_ = 0;
    int ready_ = 1;
    int front_ = 2;
    bool fresh_ = false;
    bool any_ = false;
    std::mutex mutex_;
};
