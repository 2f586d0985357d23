#include "camera_bringup.h"

#include "camera_link.h"
#include "threads/console.h"
#include "discovery.h"
#include "pv_text.h"

#include <PvBuffer.h>
#include <PvGenParameter.h>

#include <algorithm>
#include <functional>

namespace {

std::string display_id(const PvDeviceInfo* info)
{
    return info ? ascii(info->GetDisplayID()) : std::string();
}

}  // namespace

PvResult CameraBringUp::set_enum(const char* name, const char* value)
{
    return write_enum_feature(parameters, description_.name, name, value);
}

PvResult CameraBringUp::set_float(const char* name, double value)
{
    return write_float_feature(parameters, description_.name, name, value);
}

bool CameraBringUp::usable(const char* what) const
{
    if (is_up())
        return true;
    console_line(std::string("*** ") + description_.name + " camera is not initialised: " + what + " skipped ***");
    return false;
}

PvGenCommand* CameraBringUp::command(const char* name) const
{
    return dynamic_cast<PvGenCommand*>(parameters->Get(name));
}

void CameraBringUp::take_acquisition_commands()
{
    acquisition_start = command("AcquisitionStart");
    acquisition_stop = command("AcquisitionStop");
}

void CameraBringUp::release_connection()
{
    // A retry after a failed configuration must not leave the earlier
    // connection open, nor keep pointers into it.
    free_stream_buffers();
    release_stream(stream);
    release_device(device);
    parameters = nullptr;
    acquisition_start = nullptr;
    acquisition_stop = nullptr;
    forget_commands();
}

bool CameraBringUp::needs_ip_configuration(const PvDeviceInfo* found) const
{
    if (description_.addressing == CameraDescription::Addressing::verified)
        return device_info == nullptr;
    // A camera power-cycled since comes back at the address it has stored.
    auto* gev = dynamic_cast<const PvDeviceInfoGEV*>(found);
    const bool elsewhere = gev && std::string(gev->GetIPAddress().GetAscii()) != (plant.*description_.address).ip;
    return !known_ || elsewhere;
}

bool CameraBringUp::force_ip_configuration()
{
    const PlantEndpoints::CameraAddress& address = plant.*description_.address;
    const char* const mac = address.mac.c_str();
    if (description_.addressing == CameraDescription::Addressing::trusted) {
        PvDeviceGEV::SetIPConfiguration(mac, address.ip, address.mask, address.gateway);
        known_ = true;
        return true;
    }
    int attempt = 0;
    while (!PvDeviceGEV::SetIPConfiguration(mac, address.ip, address.mask, address.gateway).IsOK()) {
        if (++attempt >= ip_configuration_attempts) {
            console_line("*** set ip failed " + std::to_string(attempt) + " times, camera not configured ***");
            return false;
        }
    }
    console_line("set ip success");
    return true;
}

int CameraBringUp::enum_connect_camera()
{
    PvResult found = system.Find();
    if (!found.IsOK()) {
        console_line("*** PvSystem::Find Error: " + ascii(found.GetCodeString()));
        return -1;
    }
    const bool verified = description_.addressing == CameraDescription::Addressing::verified;
    // Descriptions belong to the discovery that found them: a camera known
    // before is taken from this one, without a search on the console.
    std::function<void(const PvDeviceInfo*)> listing;
    if (verified && !device_info)
        listing = [](const PvDeviceInfo* info) { console_line("    Display ID: " + display_id(info)); };
    const FoundDevice match = find_gige_by_mac(system, (plant.*description_.address).mac.c_str(), listing);
    if (!match.info) {
        device_info = nullptr;
        console_line("*** No device found! ***");
        return -2;
    }
    if (needs_ip_configuration(match.info) && !force_ip_configuration())
        return -1;
    device_info = match.info;
    if (description_.announce_connection)
        console_line(">>> Connecting to " + display_id(device_info));
    release_connection();
    PvResult result;
    device = PvDevice::CreateAndConnect(device_info, &result);
    if (!result.IsOK() || !device) {
        console_line("*** Unable to connect to " + display_id(device_info));
        if (device)
            PvDevice::Free(device);
        device = nullptr;
        if (verified)
            device_info = nullptr;
        return -1;
    }
    console_line(">>> Successfully connected to " + display_id(device_info));
    console_line("");
    parameters = device->GetParameters();
    return 0;
}

bool CameraBringUp::write(const EntryWrite& entry)
{
    if (parameters->SetEnumValue(entry.name, entry.value).IsOK() || !entry.failure)
        return true;
    console_line(entry.failure);
    return false;
}

int CameraBringUp::config_camera()
{
    prepare_configuration();
    if (description_.user_set.name) {
        if (!write(description_.user_set))
            return -1;
        PvGenCommand* load = command("UserSetLoad");
        if (!load || !load->Execute().IsOK()) {
            console_line(description_.user_set_load_failure);
            return -1;
        }
    }
    if (!write(description_.trigger_mode) || !write(description_.trigger_source))
        return -1;
    return configure_features();
}

int CameraBringUp::open_stream()
{
    PvResult result;
    stream = PvStream::CreateAndOpen(device_info->GetConnectionID(), &result);
    if (!stream || !result.IsOK()) {
        console_line("*** Unable to stream from " + display_id(device_info) + ". ***");
        if (stream)
            PvStream::Free(stream);
        stream = nullptr;
        release_connection();
        return -1;
    }
    return 0;
}

int CameraBringUp::configure_stream()
{
    auto* gev = dynamic_cast<PvDeviceGEV*>(device);
    auto* gev_stream = dynamic_cast<PvStreamGEV*>(stream);
    if (!gev || !gev_stream) {
        console_line("*** configure stream failed! ***");
        return -1;
    }
    const bool sized = gev->NegotiatePacketSize(0).IsOK();
    if (!sized && description_.report_stream_settings)
        console_line("negotiate packet size failed");
    const bool aimed = gev->SetStreamDestination(gev_stream->GetLocalIPAddress(), gev_stream->GetLocalPort(), 0).IsOK();
    if (!aimed && description_.report_stream_settings)
        console_line("set stream destination failed");
    return 0;
}

int CameraBringUp::bring_up()
{
    if (enum_connect_camera() != 0)
        return -1;
    if (config_camera() != 0)
        return -2;
    if (open_stream() != 0)
        return -3;
    if (configure_stream() != 0)
        return -4;
    return 0;
}

void CameraBringUp::create_stream_buffers()
{
    free_stream_buffers();
    const uint32_t count = std::min(description_.buffer_limit, stream->GetQueuedBufferMaximum());
    const uint32_t size = static_cast<uint32_t>(device->GetPayloadSize()) + description_.payload_margin;
    for (uint32_t i = 0; i < count; ++i) {
        auto* buffer = new PvBuffer(PvPayloadTypeImage);
        if (description_.give_buffer_memory)
            description_.give_buffer_memory(buffer, size);
        else
            buffer->Alloc(size);
        stream_buffers.push_back(buffer);
    }
}

void CameraBringUp::free_stream_buffers()
{
    if (description_.take_back_buffer_memory)
        for (PvBuffer* buffer : stream_buffers)
            description_.take_back_buffer_memory(buffer);
    delete_buffers(stream_buffers);
}

void CameraBringUp::start_acquisition()
{
    if (usable("start of acquisition"))
        start_capture(description_.name, loop(), stream, device, stream_buffers, acquisition_start);
}

void CameraBringUp::stop_acquisition()
{
    if (!loop()) {
        console_line(std::string("*** ") + description_.name +
                     " camera is not initialised: stop of acquisition skipped ***");
        return;
    }
    if (stop_capture(loop()))
        console_line(description_.stopped_line);
}

void CameraBringUp::tear_down()
{
    CaptureLoop* const thread = loop();
    if (thread && thread->isRunning())
        stop_acquisition();
    if (thread)
        thread->join();
    free_stream_buffers();
    if (release_stream(stream))
        console_line(std::string(description_.release_prefix) + "close and free lstream >>>");
    if (release_device(device))
        console_line(std::string(description_.release_prefix) + "disconnect and free camera device >>>");
}

void CameraBringUp::get_camera_parameters()
{
    if (!parameters) {
        console_line(std::string("*** ") + description_.name + " camera is not connected: parameters not read ***");
        return;
    }
    for (const CameraDescription::Reported& feature : description_.reported)
        report_feature(parameters, feature.kind, feature.name, feature.label);
    console_line("");
}
