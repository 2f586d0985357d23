#pragma once
// The colour line-scan camera: brought up as both cameras are, its image
// settings loaded from its stored user set 3, line-triggered, and its
// flat-field commands kept for the reference buttons.

#include "camera_bringup.h"

#include <QObject>
#include <cstdint>

class RGB_CaptureThread;

class RGB_Camera : public QObject, public CameraBringUp {
    Q_OBJECT
public:
    explicit RGB_Camera(QObject* parent = nullptr);
    ~RGB_Camera() override;

    int init_camera();
    PvResult execute(PvGenCommand* command, const char* name);

    PvGenCommand* user_set_load = nullptr;
    PvGenCommand* ffc_cal_fpn = nullptr;
    PvGenCommand* ffc_cal_prnu = nullptr;
    PvGenCommand* user_set_save = nullptr;
    PvGenCommand* ffc_user_set_save = nullptr;
    RGB_CaptureThread* capture_thread = nullptr;

signals:
    void send_rgbdata_to_ui(uint8_t* data);

protected:
    CaptureLoop* loop() const override;
    void prepare_configuration() override;
    void forget_commands() override;
};

extern RGB_Camera* rgb_camera;

// Memory for an RGB stream buffer of `size` bytes: a slot rgb_frames lends,
// so the camera writes the frame where the exchange sends it from, or else
// its own. false (told as "tq failed"): neither could be had.
bool give_rgb_buffer_memory(PvBuffer* buffer, uint32_t size);
