/*
 * Provides a small fixture that brings a simulated camera from search to streaming and takes it
 * down again. The calls build on each other: connect() first, then the trigger setup,
 * make_buffers(), start() and at last stop_and_drain(). Free helpers find a device by MAC address,
 * write the row regions and park the encoder. Apart from connect(), the steps do not check for a
 * missing device or stream, so a test must stop when connect() returns false.
 */
#pragma once
// Connects to a simulated camera the way the program does and owns what it
// opened: device, stream and buffers.

#include <memory>
#include <vector>

#include <PvBuffer.h>
#include <PvDevice.h>
#include <PvSim.h>
#include <PvStream.h>
#include <PvSystem.h>

// The library creates these objects and must free them itself, so plain delete is no option.
// unique_ptr does not call the deleter for a null pointer.
struct DeviceFree {
    void operator()(PvDevice* d) const { PvDevice::Free(d); }
};
struct StreamFree {
    void operator()(PvStream* s) const { PvStream::Free(s); }
};
using DeviceHandle = std::unique_ptr<PvDevice, DeviceFree>;
using StreamHandle = std::unique_ptr<PvStream, StreamFree>;

// Gives a result only after a search on `system`, and null when no GigE device has that address.
// The pointer refers to an object held by `system`, which must outlive its use.
inline const PvDeviceInfo* find_device(const PvSystem& system, const std::string& mac)
{
    for (uint32_t i = 0; i < system.GetInterfaceCount(); ++i) {
        const PvInterface* in = system.GetInterface(i);
        for (uint32_t d = 0; d < in->GetDeviceCount(); ++d) {
            auto gev = dynamic_cast<const PvDeviceInfoGEV*>(in->GetDeviceInfo(d));
            if (gev && gev->GetMACAddress().str() == mac)
                return gev;
        }
    }
    return nullptr;
}

// The region writes of the program's set_MROI.
inline void write_regions(PvGenParameterArray* p, const std::vector<int>& regions)
{
    // The list holds pairs of first row and height: {0, 16} gives n = 1 and writes Y 0 and H 16 at
    // index 0.
    const int n = int(regions.size()) / 2;
    p->SetBooleanValue("MROI_Enable", false);
    // Index n lies just past the last region; it gets height 0 before the real ones are filled in.
    p->SetIntegerValue("MROI_Index", n);
    p->SetIntegerValue("MROI_Y", 1081);
    p->SetIntegerValue("MROI_H", 0);
    for (int i = 0; i < n; ++i) {
        p->SetIntegerValue("MROI_Index", i);
        p->SetIntegerValue("MROI_Y", regions[2 * i]);
        p->SetIntegerValue("MROI_H", regions[2 * i + 1]);
    }
    p->SetBooleanValue("MROI_Enable", true);
}

// Stops the encoder on a frame boundary, so that line positions are
// predictable from the position alone.
inline void stop_encoder_aligned()
{
    pvsim::encoder_stop();
    const int64_t p = pvsim::encoder_position();
    // At position 1500 the remainder is 476, so 548 pulses lead to 2048. The outer modulo turns a
    // full 1024 into 0 when the encoder already stands on a boundary.
    pvsim::encoder_advance((1024 - p % 1024) % 1024);
}

struct Rig {
    // Buffers first: they must outlive the stream that may hold them.
    std::vector<std::unique_ptr<PvBuffer>> buffers;
    // Members are destroyed from the bottom up: the stream goes before the device, the device
    // before the system and the buffers last. Reordering them breaks this.
    PvSystem system;
    DeviceHandle device;
    StreamHandle stream;
    // Borrowed from the device, not owned; null until connect() has got that far.
    PvGenParameterArray* params = nullptr;

    bool connect(const std::string& mac)
    {
        if (!system.Find().IsOK())
            return false;
        const PvDeviceInfo* info = find_device(system, mac);
        if (!info)
            return false;
        PvResult result;
        device.reset(PvDevice::CreateAndConnect(info, &result));
        if (!result.IsOK())
            return false;
        params = device->GetParameters();
        stream.reset(PvStream::CreateAndOpen(info->GetConnectionID(), &result));
        return stream && result.IsOK();
    }

    void make_buffers(int count)
    {
        // The payload size follows the camera's settings, so set the regions before this call or
        // the buffers get the wrong size.
        const auto size = uint32_t(device->GetPayloadSize());
        for (int i = 0; i < count; ++i) {
            // Held by pointer because the stream keeps raw addresses, which must not move when the
            // vector grows.
            buffers.push_back(std::make_unique<PvBuffer>(PvPayloadTypeImage));
            buffers.back()->Alloc(size);
        }
    }

    void queue_all()
    {
        for (auto& b : buffers)
            stream->QueueBuffer(b.get());
    }

    void start()
    {
        // Queued before streaming starts, because a line that finds no buffer is lost.
        queue_all();
        device->StreamEnable();
        params->ExecuteCommand("AcquisitionStart");
    }

    // The program's end sequence: stop, disable, abort, drain.
    int stop_and_drain()
    {
        params->ExecuteCommand("AcquisitionStop");
        device->StreamDisable();
        // Aborting does not hand the buffers back by itself; each still has to be retrieved. The
        // loop ignores the operation result, which is not OK for an aborted buffer, and counts the
        // retrieval alone.
        stream->AbortQueuedBuffers();
        int drained = 0;
        while (stream->GetQueuedBufferCount() > 0) {
            PvBuffer* b = nullptr;
            PvResult op;
            if (stream->RetrieveBuffer(&b, &op, 1000).IsOK())
                ++drained;
        }
        return drained;
    }

    // Spectral camera on the encoder, with `height` rows from row 0.
    void trigger_spectral(int height)
    {
        params->SetEnumValue("TriggerMode", "On");
        params->SetEnumValue("TriggerSource", "Line0");
        write_regions(params, {0, height});
    }

    void trigger_rgb()
    {
        params->SetEnumValue("LineTriggerMode", "On");
        params->SetEnumValue("LineTriggerSource", "Line2");
    }
};
