#pragma once
// The capture archive: the last two selected-band frames with their spectral
// masks, written to time-stamped files when the operator asks. The exchange
// enqueues every classified pair; a save copies both slots under the lock and
// writes the copies without it, so an enqueue never waits for the disk.

#include <QMutex>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

struct FreeBlock {
    void operator()(uint8_t* p) const { std::free(p); }
};
using ZeroedBlock = std::unique_ptr<uint8_t[], FreeBlock>;

class SaveBuf {
public:
    // Slots for frames of `bands` selected bands (bands x 1,048,576 bytes).
    explicit SaveBuf(int bands);

    size_t spec_bytes() const { return spec_bytes_; }
    static constexpr size_t mask_slot_bytes = size_t(1024) * 1024;

    // One producer thread at a time.
    void enqueue(const float* spec, const char* mask);
    // Frames enqueued since creation.
    uint64_t enqueued() const { return enqueued_; }

    // Writes T+"mask0", T+"buf0.raw", T+"mask1", T+"buf1.raw" in the working
    // directory, T the local time as yyyyMMddhhmmss. Prints one line per pair;
    // returns the number of pairs that could not be written.
    int save();

private:
    const size_t spec_bytes_;
    QMutex slots_mutex;
    // Zeroed: a save before the first frames writes zeros, not stale memory.
    ZeroedBlock spec_slots, mask_slots, spec_copy, mask_copy;
    int next_slot = 0;
    std::atomic<uint64_t> enqueued_{0};
};

// Created at start-up once the selected bands are known; null before.
extern SaveBuf* save_buf_queue;
