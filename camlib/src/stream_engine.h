#pragma once
// The transport of one stream: a queue of empty buffers in, a queue of
// filled buffers out, and a producer thread that plays the camera: it
// watches the device's acquisition state and the encoder, renders each
// line or frame into the next queued buffer and hands it over.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PvBuffer.h"
#include "plant.h"
#include "sim_device.h"

namespace pvsim {

class StreamEngine {
public:
    explicit StreamEngine(std::shared_ptr<SimDevice> device);
    ~StreamEngine();

    SimDevice& device() const { return *device_; }
    uint16_t local_port() const { return local_port_; }

    bool open() const;
    void close();
    uint32_t maximum() const { return device_->queued_buffer_maximum(); }
    PvResult::Code queue(PvBuffer* buffer);
    PvResult::Code retrieve(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms);
    void abort();
    uint32_t held() const;
    // A held buffer is being destroyed: wait for its fill, then drop it.
    void forget(PvBuffer* buffer);

private:
    class Producer;

    // Producer side.
    PvBuffer* take_free_buffer();
    // Into the filled queue, after it the buffer held back, if any.
    void hand_over(PvBuffer* buffer);
    // A filled buffer that comes after the next one (two swapped on the way).
    void hold_back(PvBuffer* buffer);
    bool holding_back() const;
    // No next one comes (acquisition stopped): the buffer held back comes now.
    void release_held_back();
    void pause(std::chrono::microseconds delay);
    void run();

    std::shared_ptr<SimDevice> device_;
    const uint16_t local_port_;

    mutable std::mutex mutex_;
    std::condition_variable filled_cv_;    // retrievers and forget()
    std::atomic<bool> stopping_{false};    // the producer sleeps on the plant
    std::deque<PvBuffer*> free_, filled_;
    PvBuffer* filling_ = nullptr;
    PvBuffer* held_back_ = nullptr;
    bool closed_ = false;
    std::thread producer_;
};

}  // namespace pvsim
