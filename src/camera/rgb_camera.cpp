#include "rgb_camera.h"

#include "capture_thread.h"
#include "threads/console.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"

#include <PvBuffer.h>
#include <PvGenParameter.h>

namespace {

// Frames published from a buffer's slot are the ring's; only the slot a
// buffer still writes into goes back.
void take_back_rgb_buffer_memory(PvBuffer* buffer)
{
    if (rgb_frames)
        rgb_frames->return_lent(buffer->GetDataPointer());
}

CameraDescription rgb_camera_description()
{
    CameraDescription d;
    d.name = "RGB";
    d.address = &PlantEndpoints::rgb_camera_address;
    d.addressing = CameraDescription::Addressing::trusted;
    d.announce_connection = true;
    d.user_set = {"UserSetSelector", "UserSet3", "set userset3 failed"};
    d.user_set_load_failure = "userset load failed";
    d.trigger_mode = {"LineTriggerMode", "On", "set triggermode failed"};
    d.trigger_source = {"LineTriggerSource", "Line2", "set triggersource failed"};
    d.report_stream_settings = true;
    d.buffer_limit = rgb_stream_buffers;
    d.payload_margin = 500;
    d.give_buffer_memory = give_rgb_buffer_memory;
    d.take_back_buffer_memory = take_back_rgb_buffer_memory;
    d.release_prefix = ">>> rgb_camera: ";
    d.stopped_line = ">>>rgb capture thread stopped successfully";
    d.reported = {{FeatureKind::integer, "SensorHeight", "Height"},
                  {FeatureKind::integer, "SensorWidth", "Width"},
                  {FeatureKind::real, "AcquisitionLineRate", "AcquisitionLineRate"},
                  {FeatureKind::real, "CommonExposureTime", "ExposureTime"},
                  {FeatureKind::entry, "LineTriggerMode", "TriggerMode"},
                  {FeatureKind::entry, "LineTriggerSource", "TriggerSource"}};
    return d;
}

const CameraDescription rgb_description = rgb_camera_description();

}  // namespace

RGB_Camera::RGB_Camera(QObject* parent) : QObject(parent), CameraBringUp(rgb_description) {}

RGB_Camera::~RGB_Camera()
{
    tear_down();
    delete capture_thread;
}

CaptureLoop* RGB_Camera::loop() const
{
    return capture_thread;
}

PvResult RGB_Camera::execute(PvGenCommand* command, const char* name)
{
    if (!command) {
        console_line(std::string("*** RGB camera has no command ") + name + " ***");
        // A command the camera lacks gives the same code as a missing connection; only the console
        // line names the command.
        return PvResult::NOT_CONNECTED;
    }
    return command->Execute();
}

void RGB_Camera::forget_commands()
{
    user_set_load = ffc_cal_fpn = ffc_cal_prnu = user_set_save = ffc_user_set_save = nullptr;
}

void RGB_Camera::prepare_configuration()
{
    take_acquisition_commands();
    user_set_load = command("UserSetLoad");
    ffc_cal_prnu = command("FFCCalPRNU");
    ffc_cal_fpn = command("FFCCalFPN");
    user_set_save = command("UserSetSave");
    ffc_user_set_save = command("FFCUserSetSave");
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

int RGB_Camera::init_camera()
{
    if (const int failed = bring_up())
        return failed;
    // Frame slots take the place of the single frame buffer, and lend the
    // stream buffers their memory.
    if (!rgb_frames)
        rgb_frames = new FrameRing(rgb_frame_bytes, rgb_frame_slots, rgb_stream_buffers);
    create_stream_buffers();
    if (!capture_thread)
        capture_thread = new RGB_CaptureThread(give_rgb_buffer_memory);
    return 0;
}
