#include "rgb_camera.h"

#include "camera_link.h"
#include "capture_thread.h"
#include "console.h"
#include "feature_report.h"
#include "discovery.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "plant.h"
#include "pv_text.h"

#include <PvBuffer.h>
#include <PvGenParameter.h>

namespace {

std::string display_id(const PvDeviceInfo* info)
{
    return info ? ascii(info->GetDisplayID()) : std::string();
}

PvGenCommand* command(PvGenParameterArray* parameters, const char* name)
{
    return dynamic_cast<PvGenCommand*>(parameters->Get(name));
}

}  // namespace

RGB_Camera::RGB_Camera(QObject* parent) : QObject(parent) {}

RGB_Camera::~RGB_Camera()
{
    if (capture_thread && capture_thread->isRunning())
        stop_acquisition();
    if (capture_thread)
        capture_thread->join();
    free_stream_buffers();
    if (release_stream(stream))
        console_line(">>> rgb_camera: close and free lstream >>>");
    if (release_device(device))
        console_line(">>> rgb_camera: disconnect and free camera device >>>");
    delete capture_thread;
}

bool RGB_Camera::usable(const char* what) const
{
    if (is_up())
        return true;
    console_line(std::string("*** RGB camera is not initialised: ") + what + " skipped ***");
    return false;
}

PvResult RGB_Camera::set_enum(const char* name, const char* value)
{
    return write_enum_feature(parameters, "RGB", name, value);
}

PvResult RGB_Camera::set_float(const char* name, double value)
{
    return write_float_feature(parameters, "RGB", name, value);
}

PvResult RGB_Camera::execute(PvGenCommand* command, const char* name)
{
    if (!command) {
        console_line(std::string("*** RGB camera has no command ") + name + " ***");
        return PvResult::NOT_CONNECTED;
    }
    return command->Execute();
}

void RGB_Camera::release_connection()
{
    free_stream_buffers();
    release_stream(stream);
    release_device(device);
    parameters = nullptr;
    acquisition_start = acquisition_stop = nullptr;
    user_set_load = ffc_cal_fpn = ffc_cal_prnu = user_set_save = ffc_user_set_save = nullptr;
}

int RGB_Camera::enum_connect_camera()
{
    PvResult found = system.Find();
    if (!found.IsOK()) {
        console_line("*** PvSystem::Find Error: " + ascii(found.GetCodeString()));
        return -1;
    }
    // Descriptions belong to the discovery that found them; a camera found
    // before is taken from this one without a new search.
    const PlantEndpoints::CameraAddress& address = plant.rgb_camera_address;
    const char* const rgb_mac = address.mac.c_str();
    device_info = find_gige_by_mac(system, rgb_mac).info;
    if (!device_info) {
        console_line("*** No device found! ***");
        return -2;
    }
    // A camera power-cycled since comes back at the address it has stored.
    auto* gev = dynamic_cast<const PvDeviceInfoGEV*>(device_info);
    const bool elsewhere = gev && std::string(gev->GetIPAddress().GetAscii()) != address.ip;
    if (!known_ || elsewhere) {
        PvDeviceGEV::SetIPConfiguration(rgb_mac, address.ip, address.mask, address.gateway);
        known_ = true;
    }
    console_line(">>> Connecting to " + display_id(device_info));
    release_connection();
    PvResult result;
    device = PvDevice::CreateAndConnect(device_info, &result);
    if (!result.IsOK() || !device) {
        console_line("*** Unable to connect to " + display_id(device_info));
        if (device)
            PvDevice::Free(device);
        device = nullptr;
        return -1;
    }
    console_line(">>> Successfully connected to " + display_id(device_info));
    console_line("");
    parameters = device->GetParameters();
    return 0;
}

int RGB_Camera::config_camera()
{
    acquisition_start = command(parameters, "AcquisitionStart");
    acquisition_stop = command(parameters, "AcquisitionStop");
    user_set_load = command(parameters, "UserSetLoad");
    ffc_cal_prnu = command(parameters, "FFCCalPRNU");
    ffc_cal_fpn = command(parameters, "FFCCalFPN");
    user_set_save = command(parameters, "UserSetSave");
    ffc_user_set_save = command(parameters, "FFCUserSetSave");
    auto fail = [](const char* message) {
        console_line(message);
        return -1;
    };
    if (!parameters->SetEnumValue("UserSetSelector", "UserSet3").IsOK())
        return fail("set userset3 failed");
    if (!user_set_load || !user_set_load->Execute().IsOK())
        return fail("userset load failed");
    if (!parameters->SetEnumValue("LineTriggerMode", "On").IsOK())
        return fail("set triggermode failed");
    if (!parameters->SetEnumValue("LineTriggerSource", "Line2").IsOK())
        return fail("set triggersource failed");
    return 0;
}

int RGB_Camera::open_stream()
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

int RGB_Camera::configure_stream()
{
    auto* gev = dynamic_cast<PvDeviceGEV*>(device);
    auto* gev_stream = dynamic_cast<PvStreamGEV*>(stream);
    if (!gev || !gev_stream) {
        console_line("*** configure stream failed! ***");
        return -1;
    }
    if (!gev->NegotiatePacketSize(0).IsOK())
        console_line("negotiate packet size failed");
    if (!gev->SetStreamDestination(gev_stream->GetLocalIPAddress(), gev_stream->GetLocalPort(), 0).IsOK())
        console_line("set stream destination failed");
    return 0;
}

bool give_rgb_buffer_memory(PvBuffer* buffer, uint32_t size)
{
    if (rgb_frames && size <= rgb_frames->slot_capacity()) {
        if (uint8_t* slot = rgb_frames->lend_slot()) {
            if (buffer->Attach(slot, size).IsOK())
                return true;
            rgb_frames->return_lent(slot);
        }
    }
    if (buffer->Alloc(size).IsOK())
        return true;
    console_line("tq failed");
    return false;
}

void RGB_Camera::create_stream_buffers()
{
    free_stream_buffers();
    uint32_t count = std::min<uint32_t>(rgb_stream_buffers, stream->GetQueuedBufferMaximum());
    const uint32_t size = static_cast<uint32_t>(device->GetPayloadSize()) + 500;
    for (uint32_t i = 0; i < count; ++i) {
        auto* buffer = new PvBuffer(PvPayloadTypeImage);
        give_rgb_buffer_memory(buffer, size);
        stream_buffers.push_back(buffer);
    }
}

void RGB_Camera::free_stream_buffers()
{
    // Frames published from a buffer's slot are the ring's; only the slot a
    // buffer still writes into goes back.
    if (rgb_frames)
        for (PvBuffer* buffer : stream_buffers)
            rgb_frames->return_lent(buffer->GetDataPointer());
    delete_buffers(stream_buffers);
}

int RGB_Camera::init_camera()
{
    if (enum_connect_camera() != 0)
        return -1;
    if (config_camera() != 0)
        return -2;
    if (open_stream() != 0)
        return -3;
    if (configure_stream() != 0)
        return -4;
    // Frame slots take the place of the single frame buffer, and lend the
    // stream buffers their memory.
    if (!rgb_frames)
        rgb_frames = new FrameRing(rgb_frame_bytes, rgb_frame_slots, rgb_stream_buffers);
    create_stream_buffers();
    if (!capture_thread)
        capture_thread = new RGB_CaptureThread;
    return 0;
}

void RGB_Camera::start_acquisition()
{
    if (usable("start of acquisition"))
        start_capture("RGB", capture_thread, stream, device, stream_buffers, acquisition_start);
}

void RGB_Camera::stop_acquisition()
{
    if (!capture_thread) {
        console_line("*** RGB camera is not initialised: stop of acquisition skipped ***");
        return;
    }
    if (stop_capture(capture_thread))
        console_line(">>>rgb capture thread stopped successfully");
}

void RGB_Camera::get_camera_parameters()
{
    if (!parameters) {
        console_line("*** RGB camera is not connected: parameters not read ***");
        return;
    }
    report_feature(parameters, FeatureKind::integer, "SensorHeight", "Height");
    report_feature(parameters, FeatureKind::integer, "SensorWidth", "Width");
    report_feature(parameters, FeatureKind::real, "AcquisitionLineRate", "AcquisitionLineRate");
    report_feature(parameters, FeatureKind::real, "CommonExposureTime", "ExposureTime");
    report_feature(parameters, FeatureKind::entry, "LineTriggerMode", "TriggerMode");
    report_feature(parameters, FeatureKind::entry, "LineTriggerSource", "TriggerSource");
    console_line("");
}
