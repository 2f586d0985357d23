#include "camera.h"

#include "capture_thread.h"
#include "threads/console.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/spectral_frames.h"
#include "settings/plant.h"
#include "settings/parameter.h"

#include <PvGenParameter.h>

#include <QThread>

namespace {

CameraDescription spectral_camera()
{
    CameraDescription d;
    d.name = "spectral";
    d.address = &PlantEndpoints::spectral_camera_address;
    d.addressing = CameraDescription::Addressing::verified;
    d.trigger_mode = {"TriggerMode", "On", nullptr};
    d.trigger_source = {"TriggerSource", "Line0", nullptr};
    // The library sizes the queue for the line rate.
    d.buffer_limit = UINT32_MAX;
    d.stopped_line = ">>> capture thread stopped successfully";
    d.reported = {{FeatureKind::integer, "BinningVertical", "BinningVertical"},
                  {FeatureKind::real, "Gain", "Gain"},
                  {FeatureKind::integer, "Height", "Height"},
                  {FeatureKind::integer, "Width", "Width"},
                  {FeatureKind::real, "AcquisitionFrameRate", "AcquisitionFrameRate"},
                  {FeatureKind::real, "ExposureTime", "ExposureTime"},
                  {FeatureKind::entry, "TriggerMode", "TriggerMode"},
                  {FeatureKind::entry, "TriggerSource", "TriggerSource"}};
    return d;
}

const CameraDescription spectral_description = spectral_camera();

}  // namespace

Camera::Camera(QObject* parent) : QObject(parent), CameraBringUp(spectral_description) {}

Camera::~Camera()
{
    tear_down();
    delete capture_thread;
}

CaptureLoop* Camera::loop() const
{
    return capture_thread;
}

bool Camera::acquiring() const
{
    return capture_thread && capture_thread->isRunning();
}

void Camera::prepare_configuration()
{
    const auto shutter_pause = [] { QThread::msleep(static_cast<unsigned long>(plant.shutter_move_pause_ms)); };
    parameters->SetIntegerValue("MotorShutter_PulseFwd", 100);
    shutter_pause();
    parameters->SetIntegerValue("MotorShutter_PulseRev", 100);
    shutter_pause();
    parameters->SetIntegerValue("MotorShutter_PulseFwd", 200);
    shutter_pause();
    parameters->SetIntegerValue("MotorShutter_PulseRev", 200);
}

int Camera::configure_features()
{
    auto fail = [](const char* name) {
        console_line(std::string("*** Unable to set <") + name + "> *** ");
        return -1;
    };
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

// regions is a flat list of start and height pairs. With {100, 20, 300, 40}, n is 2: entry 2 gets
// height 0 first, then entry 0 gets 100 and 20, entry 1 gets 300 and 40. The division drops an odd
// last value, and an empty list writes just entry 0 with height 0.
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

void Camera::allocate_frame_buffers()
{
    // line_size counts samples, not bytes, and frame_size is 256 such lines: a height of 200 gives
    // 204800 and 52428800. frame_size fits its 32 bits only while height stays below 8192.
    line_size = static_cast<int32_t>(height * 1024);
    frame_size = static_cast<int32_t>(height * 262144);
    // This frees the old buffers, which white and black may still view from an earlier bring-up,
    // so both are rebound below. The new ones hold zeros until a load or a capture fills them.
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
    if (const int failed = bring_up())
        return failed;
    create_stream_buffers();
    take_acquisition_commands();
    if (!capture_thread)
        capture_thread = new CaptureThread;
    parameters->GetIntegerValue("Height", height);
    allocate_frame_buffers();
    return 0;
}
