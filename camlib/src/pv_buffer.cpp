#include "PvBuffer.h"

#include <new>

#include "network.h"
#include "stream_engine.h"

PvBuffer::PvBuffer(PvPayloadType type) : type_(type) {}

PvBuffer::~PvBuffer()
{
    if (pvsim::StreamEngine* owner = owner_.load())
        owner->forget(this);
}

PvResult PvBuffer::Alloc(uint32_t size)
{
    Free();
    if (pvsim::Network::get().take_allocation_failure(size))
        return PvResult::NOT_ENOUGH_MEMORY;
    owned_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!owned_)
        return PvResult::NOT_ENOUGH_MEMORY;
    data_ = owned_.get();
    size_ = size;
    return PvResult::OK;
}
