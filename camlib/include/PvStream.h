#pragma once
// The host end of a device's stream: buffers go in with QueueBuffer and
// come back filled, in the order they were filled, with RetrieveBuffer.

#include <cstdint>

#include "PvBuffer.h"
#include "PvResult.h"
#include "PvString.h"

namespace pvsim {
class StreamEngine;
}

class PvStream {
public:
    // Null on failure, with the result set.
    static PvStream* CreateAndOpen(const PvString& connection_id, PvResult* result);
    static void Free(PvStream* stream);

    virtual ~PvStream();
    PvStream(const PvStream&) = delete;
    PvStream& operator=(const PvStream&) = delete;

    bool IsOpen() const;
    // Gives every held buffer back to its owner unfilled.
    PvResult Close();

    uint32_t GetQueuedBufferMaximum();
    PvResult QueueBuffer(PvBuffer* buffer);
    // Waits up to timeout_ms for a filled buffer; TIMEOUT when none came.
    // operation_result is the buffer's own result (ABORTED after an abort).
    PvResult RetrieveBuffer(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms);
    // Every queued buffer becomes retrievable with an ABORTED result.
    PvResult AbortQueuedBuffers();
    // Buffers the stream holds: queued, being filled or waiting to be retrieved.
    uint32_t GetQueuedBufferCount();

protected:
    explicit PvStream(pvsim::StreamEngine* engine);   // takes ownership
    pvsim::StreamEngine& engine() const { return *engine_; }

private:
    pvsim::StreamEngine* engine_;
};

class PvStreamGEV : public PvStream {
public:
    explicit PvStreamGEV(pvsim::StreamEngine* engine) : PvStream(engine) {}
    PvString GetLocalIPAddress();
    uint16_t GetLocalPort();
};

class PvStreamU3V : public PvStream {
public:
    explicit PvStreamU3V(pvsim::StreamEngine* engine) : PvStream(engine) {}
};
