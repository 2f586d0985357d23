#pragma once
// One stream buffer. While queued on a stream it belongs to the stream;
// RetrieveBuffer hands it back filled (or aborted).

#include <atomic>
#include <cstdint>
#include <memory>

#include "PvResult.h"

enum PvPayloadType {
    PvPayloadTypeNone = 0,
    PvPayloadTypeImage = 1,
};

namespace pvsim {
class StreamEngine;
}

class PvBuffer {
public:
    explicit PvBuffer(PvPayloadType type = PvPayloadTypeImage);
    ~PvBuffer();
    PvBuffer(const PvBuffer&) = delete;
    PvBuffer& operator=(const PvBuffer&) = delete;

    PvResult Alloc(uint32_t size);
    void Free();
    // Memory the caller owns and keeps while the buffer uses it, in place of
    // the buffer's own; the buffer never frees it. BUSY while queued.
    PvResult Attach(void* data, uint32_t size);
    // No memory at all until the next Alloc or Attach. BUSY while queued.
    PvResult Detach();

    PvPayloadType GetPayloadType() const { return type_; }
    uint8_t* GetDataPointer() { return data_; }
    const uint8_t* GetDataPointer() const { return data_; }
    uint32_t GetSize() const { return size_; }                 // allocated
    uint32_t GetAcquiredSize() const { return acquired_size_; } // delivered
    uint64_t GetBlockID() const { return block_id_; }
    // When the buffer was complete at the host, in nanoseconds on
    // CLOCK_MONOTONIC (std::chrono::steady_clock's clock); 0 when unknown.
    // Fixed on arrival: a late retrieval does not change it.
    int64_t GetReceptionTime() const { return reception_time_; }
    PvResult GetOperationResult() const { return operation_result_; }

private:
    friend class pvsim::StreamEngine;

    PvPayloadType type_;
    std::unique_ptr<uint8_t[]> owned_;
    uint8_t* data_ = nullptr;   // owned_ or attached memory
    uint32_t size_ = 0;
    uint32_t acquired_size_ = 0;
    uint64_t block_id_ = 0;
    int64_t reception_time_ = 0;
    PvResult operation_result_;
    std::atomic<pvsim::StreamEngine*> owner_{nullptr};   // the stream holding it
};
