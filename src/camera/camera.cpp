#include "camera.h"

#include "camera_link.h"
#include "capture_thread.h"
#include "console.h"
#include "feature_report.h"
#include "discovery.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/spectral_frames.h"
#include "plant.h"
#include "pv_text.h"
#include "settings/parameter.h"
#include "plant.h"

#include <PvBuffer.h>
#include <PvGenParameter.h>

#include <QThread>

namespace {

std::string display_id(const PvDeviceInfo* info)
{
    return info ? ascii(info->GetDisplayID()) : std::string();
}

}  // namespace

Camera::Camera(QObject* parent) : QObject(parent) {}

Camera::~Camera()
{
    if (capture_thread && capture_thread->isRunning())
        stop_acquisition();
    if (capture_thread)
        capture_thread->join();
    free_stream_buffers();
    if (release_stream(stream))
        console_line(">>> close and free lstream >>>");
    if (release_device(device))
        console_line(">>> disconnect and free camera device >>>");
    delete capture_thread;
}

bool Camera::usable(const char* what) const
{
    if (is_up())
        return true;
    console_line(std::string("*** spectral camera is not initialised: ") + what + " skipped ***");
    return false;
}

bool Camera::acquiring() const
{
    return capture_thread && capture_thread->isRunning();
}

PvResult Camera::set_enum(const char* name, const char* value)
{
    return write_enum_feature(parameters, "spectral", name, value);
}

PvResult Camera::set_float(const char* name, double value)
{
    return write_float_feature(parameters, "spectral", name, value);
}

void Camera::release_connection()
{
    // A retry after a failed configuration must not leave the earlier
    // connection open, nor keep pointers into it.
    free_stream_buffers();
    release_stream(stream);
    release_device(device);
    parameters = nullptr;
    acquisition_start = nullptr;
    acquisition_stop = nullptr;
}

int Camera::enum_connect_camera()
{
    PvResult found = system.Find();
    if (!found.IsOK()) {
        console_line("*** PvSystem::Find Error: " + ascii(found.GetCodeString()));
        return -1;
    }
    const PlantEndpoints::CameraAddress& address = plant.spectral_camera_address;
    const char* const spectral_mac = address.mac.c_str();
    if (device_info) {
        // Descriptions belong to the discovery that found them: take the
        // camera's description from this one, without a search on the console.
        device_info = find_gige_by_mac(system, spectral_mac).info;
        if (!device_info) {
            console_line("*** No device found! ***");
            return -2;
        }
    } else {
        FoundDevice match = find_gige_by_mac(system, spectral_mac, [](const PvDeviceInfo* info) {
            console_line("    Display ID: " + display_id(info));
        });
        if (!match.info) {
            console_line("*** No device found! ***");
            return -2;
        }
        int attempt = 0;
        while (!PvDeviceGEV::SetIPConfiguration(spectral_mac, address.ip, address.mask, address.gateway).IsOK()) {
            if (++attempt >= ip_configuration_attempts) {
                console_line("*** set ip failed " + std::to_string(attempt) + " times, camera not configured ***");
                return -1;
            }
        }
        console_line("set ip success");
        device_info = system.GetInterface(match.interface_index)->GetDeviceInfo(match.device_index);
    }
    release_connection();
    PvResult result;
    device = PvDevice::CreateAndConnect(device_info, &result);
    if (!result.IsOK() || !device) {
        console_line("*** Unable to connect to " + display_id(device_info));
        if (device)
            PvDevice::Free(device);
        device = nullptr;
        device_info = nullptr;
        return -1;
    }
    console_line(">>> Successfully connected to " + display_id(device_info));
    console_line("");
    parameters = device->GetParameters();
    return 0;
}

int Camera::config_camera()
{
    auto fail = [](const char* name) {
        console_line(std::string("*** Unable to set <") + name + "> *** ");
        return -1;
    };
    const auto shutter_pause = [] { QThread::msleep(static_cast<unsigned long>(plant.shutter_move_pause_ms)); };
    parameters->SetIntegerValue("MotorShutter_PulseFwd", 100);
    shutter_pause();
    parameters->SetIntegerValue("MotorShutter_PulseRev", 100);
    shutter_pause();
    parameters->SetIntegerValue("MotorShutter_PulseFwd", 200);
    shutter_pause();
    parameters->SetIntegerValue("MotorShutter_PulseRev", 200);
    parameters->SetEnumValue("TriggerMode", "On");
    parameters->SetEnumValue("TriggerSource", "Line0");
    if (!parameters->SetIntegerValue("BinningVertical", 1).IsOK())
        return fail("BinningVertical");
    if (!parameters->SetEnumValue("PixelFormat", "Mono12").IsOK())
        return fail("PixelFormat");
    if (!parameters->SetFloatValue("Gain", gain).IsOK())
        return fail("Gain");
    set_MROI(mroi);
    if (!parameters->SetFloatValue("ExposureTime", double(file_explosure)).IsOK())
        return fail("ExposureTime");
    return 0;
}

void Camera::set_MROI(const std::vector<int>& regions)
{
    const int n = static_cast<int>(regions.size() / 2);
    parameters->SetBooleanValue("MROI_Enable", false);
    parameters->SetIntegerValue("MROI_Index", n);
    parameters->SetIntegerValue("MROI_Y", 1081);
    parameters->SetIntegerValue("MROI_H", 0);
    for (int i = 0; i < n; ++i) {
        parameters->SetIntegerValue("MROI_Index", i);
        parameters->SetIntegerValue("MROI_Y", regions[2 * i]);
        parameters->SetIntegerValue("MROI_H", regions[2 * i + 1]);
    }
    parameters->SetBooleanValue("MROI_Enable", true);
}

int Camera::open_stream()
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

int Camera::configure_stream()
{
    auto* gev = dynamic_cast<PvDeviceGEV*>(device);
    auto* gev_stream = dynamic_cast<PvStreamGEV*>(stream);
    if (!gev || !gev_stream) {
        console_line("*** configure stream failed! ***");
        return -1;
    }
    gev->NegotiatePacketSize(0);
    gev->SetStreamDestination(gev_stream->GetLocalIPAddress(), gev_stream->GetLocalPort(), 0);
    return 0;
}

void Camera::create_stream_buffers()
{
    free_stream_buffers();
    // The library sizes the queue for the line rate.
    uint32_t count = stream->GetQueuedBufferMaximum();
    const uint32_t payload = static_cast<uint32_t>(device->GetPayloadSize());
    for (uint32_t i = 0; i < count; ++i) {
        auto* buffer = new PvBuffer(PvPayloadTypeImage);
        buffer->Alloc(payload);
        stream_buffers.push_back(buffer);
    }
}

void Camera::free_stream_buffers()
{
    delete_buffers(stream_buffers);
}

void Camera::allocate_frame_buffers()
{
    line_size = static_cast<int32_t>(height * 1024);
    frame_size = static_cast<int32_t>(height * 262144);
    white_buf.reset(new float[size_t(line_size)]());
    black_buf.reset(new float[size_t(line_size)]());
    // Frame slots replace single frame buffers: each holds a frame of the
    // classifier's bands, assembled in place and handed over whole.
    if (!spectral_frames || spectral_frames->height() != height) {
        delete spectral_frames;
        spectral_frames = new SpectralFrames(static_cast<int>(height), valid, spectral_frame_slots);
        for (int band : valid)
            if (band < 0 || band >= height)
                console_line("*** band " + std::to_string(band) + " of the classifier's list is outside the line's " +
                             std::to_string(height) + " bands; it is sent as zeros ***");
    }
    std::lock_guard<std::mutex> lock(references_mutex);
    const int rows = static_cast<int>(height);
    calibration_sum = cv::Mat::zeros(rows, 1024, CV_32F);
    epsilon = cv::Mat(rows, 1024, CV_32F, cv::Scalar(1e-8));
    // The references live in their buffers; the matrices are views of them.
    white = cv::Mat(rows, 1024, CV_32F, white_buf.get());
    black = cv::Mat(rows, 1024, CV_32F, black_buf.get());
}

int Camera::init_camera()
{
    if (enum_connect_camera() != 0)
        return -1;
    if (config_camera() != 0)
        return -2;
    if (open_stream() != 0)
        return -3;
    if (configure_stream() != 0)
        return -4;
    create_stream_buffers();
    acquisition_start = dynamic_cast<PvGenCommand*>(parameters->Get("AcquisitionStart"));
    acquisition_stop = dynamic_cast<PvGenCommand*>(parameters->Get("AcquisitionStop"));
    if (!capture_thread)
        capture_thread = new CaptureThread;
    parameters->GetIntegerValue("Height", height);
    allocate_frame_buffers();
    return 0;
}

void Camera::start_acquisition()
{
    if (usable("start of acquisition"))
        start_capture("spectral", capture_thread, stream, device, stream_buffers, acquisition_start);
}

void Camera::stop_acquisition()
{
    if (!capture_thread) {
        console_line("*** spectral camera is not initialised: stop of acquisition skipped ***");
        return;
    }
    if (stop_capture(capture_thread))
        console_line(">>> capture thread stopped successfully");
}

void Camera::get_camera_parameters()
{
    if (!parameters) {
        console_line("*** spectral camera is not connected: parameters not read ***");
        return;
    }
    report_feature(parameters, FeatureKind::integer, "BinningVertical", "BinningVertical");
    report_feature(parameters, FeatureKind::real, "Gain", "Gain");
    report_feature(parameters, FeatureKind::integer, "Height", "Height");
    report_feature(parameters, FeatureKind::integer, "Width", "Width");
    report_feature(parameters, FeatureKind::real, "AcquisitionFrameRate", "AcquisitionFrameRate");
    report_feature(parameters, FeatureKind::real, "ExposureTime", "ExposureTime");
    report_feature(parameters, FeatureKind::entry, "TriggerMode", "TriggerMode");
    report_feature(parameters, FeatureKind::entry, "TriggerSource", "TriggerSource");
    console_line("");
}
