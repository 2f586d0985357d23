// The buffer's memory, the same for both implementations: its own or
// attached. Alloc is each implementation's.

#include "PvBuffer.h"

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
