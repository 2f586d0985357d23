#pragma once
// The hyperspectral line-scan camera: brought up as both cameras are, with
// its shutter moved, its features and regions of interest set; the
// reference matrices, and start and stop of acquisition on its capture thread.

#include "camera_bringup.h"

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

class CaptureThread;

using DataCallback = long (*)(uint8_t* data, unsigned long, unsigned long block_id);

class Camera : public QObject, public CameraBringUp {
    Q_OBJECT
public:
    explicit Camera(QObject* parent = nullptr);
    ~Camera() override;

    int init_camera();
    void set_MROI(const std::vector<int>& regions);
    void register_callback_calibration();
    void register_callback_acquisition();
    int init_calibration_load();

    // What ending a reference capture before sorting found.
    struct CaptureEnd {
        bool cut = false;    // the capture was still summing: nothing written
        bool black = false;  // which reference it was taking
        int lines = 0;       // lines summed and thrown away
    };
    // Sorting takes the camera: a running reference capture may finish
    // within wait_ms, else it is stopped and its partial sum thrown away.
    // Afterwards no capture state is left. GUI thread.
    CaptureEnd end_reference_capture(int wait_ms);
    // Flags, count, sum and the calibration callback back to idle; only
    // while the capture loop is not running.
    void clear_reference_capture();
    bool acquiring() const;

    std::atomic<DataCallback> data_callback{nullptr};
    CaptureThread* capture_thread = nullptr;
    std::atomic<bool> black_requested{false};
    std::atomic<bool> white_requested{false};
    cv::Mat calibration_sum;
    cv::Mat epsilon;
    cv::Mat white;
    cv::Mat black;
    std::unique_ptr<float[]> white_buf;
    std::unique_ptr<float[]> black_buf;
    double gain = 2.0;
    int64_t height = 0;
    int32_t line_size = 0;
    int32_t frame_size = 0;

signals:
    void send_calibration_finished_message();
    void send_data_to_ui(uint8_t* data);

public slots:
    void load_calibration();

protected:
    CaptureLoop* loop() const override;
    void prepare_configuration() override;
    int configure_features() override;

private:
    void allocate_frame_buffers();
    // Reads one reference file into its buffer; false when it was missing,
    // of another size or unreadable (then the neutral value fills it).
    bool read_reference(const char* path, float* buffer, float neutral);

public:
    // Hands the current references to the line processing, whole.
    void publish_references();
    // The result of the last load_calibration(), for the operator's box.
    bool last_load_ok = false;
    // Guards the reference matrices, written by a load on the GUI thread and
    // by a capture on the capture thread.
    std::mutex references_mutex;
};

extern Camera* camera;
