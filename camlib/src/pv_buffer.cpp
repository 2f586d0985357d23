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

void PvBuffer::Free()
{
    owned_.reset();
    data_ = nullptr;
    size_ = 0;
}

PvResult PvBuffer::Attach(void* data, uint32_t size)
{
    if (owner_.load())
        return PvResult::BUSY;
    if (!data || size == 0)
        return PvResult::INVALID_PARAMETER;
    Free();
    data_ = static_cast<uint8_t*>(data);
    size_ = size;
    return PvResult::OK;
}

PvResult PvBuffer::Detach()
{
    if (owner_.load())
        return PvResult::BUSY;
    Free();
    return PvResult::OK;
}
