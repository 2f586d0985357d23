#pragma once
// The colour line-scan camera: found and connected like the spectral camera,
// its image settings loaded from its stored user set 3, line-triggered, and
// its flat-field commands kept for the reference buttons.

#include <PvDevice.h>
#include <PvStream.h>
#include <PvSystem.h>

#include <QObject>
#include <cstdint>
#include <list>

class PvBuffer;
class PvGenCommand;
class PvGenParameterArray;
class RGB_CaptureThread;

class RGB_Camera : public QObject {
    Q_OBJECT
public:
    explicit RGB_Camera(QObject* parent = nullptr);
    ~RGB_Camera() override;

    int init_camera();
    int enum_connect_camera();
    int config_camera();
    int open_stream();
    int configure_stream();
    void create_stream_buffers();
    void free_stream_buffers();
    void start_acquisition();
    void stop_acquisition();
    void get_camera_parameters();

    // Feature writes that count as failed (with a console line) while the
    // camera is not connected.
    PvResult set_enum(const char* name, const char* value);
    PvResult set_float(const char* name, double value);
    PvResult execute(PvGenCommand* command, const char* name);
    bool is_up() const { return parameters != nullptr && stream != nullptr && capture_thread != nullptr; }

    PvDevice* device = nullptr;
    PvStream* stream = nullptr;
    std::list<PvBuffer*> stream_buffers;
    PvGenCommand* acquisition_start = nullptr;
    PvGenCommand* acquisition_stop = nullptr;
    PvGenCommand* user_set_load = nullptr;
    PvGenCommand* ffc_cal_fpn = nullptr;
    PvGenCommand* ffc_cal_prnu = nullptr;
    PvGenCommand* user_set_save = nullptr;
    PvGenCommand* ffc_user_set_save = nullptr;
    PvSystem system;
    const PvDeviceInfo* device_info = nullptr;
    PvGenParameterArray* parameters = nullptr;
    RGB_CaptureThread* capture_thread = nullptr;

signals:
    void send_rgbdata_to_ui(uint8_t* data);

private:
    bool usable(const char* what) const;
    void release_connection();

    bool known_ = false;  // found (and its IP configured) by an earlier call
};

extern RGB_Camera* rgb_camera;

// Memory for an RGB stream buffer of `size` bytes: a slot rgb_frames lends,
// so the camera writes the frame where the exchange sends it from, or else
// its own. false (told as "tq failed"): neither could be had.
bool give_rgb_buffer_memory(PvBuffer* buffer, uint32_t size);
