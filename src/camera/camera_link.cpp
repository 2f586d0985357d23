#include "camera_link.h"

static PvResult not_connected(const char* camera, const char* name)
{
    console_line(std::string("*** ") + camera + " camera is not connected: " + name + " not written ***");
    return PvResult::NOT_CONNECTED;
}

PvResult write_enum_feature(PvGenParameterArray* parameters, const char* camera, const char* name, const char* value)
{
    return parameters ? parameters->SetEnumValue(name, value) : not_connected(camera, name);
}

PvResult write_float_feature(PvGenParameterArray* parameters, const char* camera, const char* name, double value)
{
    return parameters ? parameters->SetFloatValue(name, value) : not_connected(camera, name);
}

void delete_buffers(std::list<PvBuffer*>& buffers)
{
    for (PvBuffer* buffer : buffers)
        delete buffer;
    buffers.clear();
}

bool release_stream(PvStream*& stream)
{
    if (!stream)
        return false;
    stream->Close();
    PvStream::Free(stream);
    stream = nullptr;
    return true;
}

bool release_device(PvDevice*& device)
{
    if (!device)
        return false;
    device->Disconnect();
    PvDevice::Free(device);
    device = nullptr;
    return true;
}
