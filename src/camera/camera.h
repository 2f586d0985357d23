#pragma once
// The hyperspectral line-scan camera: discovery by MAC address, forced IP
// configuration, connection, feature configuration, stream and buffers, the
// reference matrices, and start and stop of acquisition on its capture thread.

#include <PvDevice.h>
#include <PvStream.h>
#include <PvSystem.h>

#include <QObject>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

class CaptureThread;
class PvBuffer;
class PvGenCommand;
class PvGenParameterArray;

using DataCallback = long (*)(uint8_t* data, unsigned long, unsigned long block_id);

class Camera : public QObject {
    Q_OBJECT
public:
    explicit Camera(QObject* parent = nullptr);
    ~Camera() override;

    int init_camera();
    int enum_connect_camera();
    int config_camera();
    void set_MROI(const std::vector<int>& regions);
    int open_stream();
    int configure_stream();
    void create_stream_buffers();
    void free_stream_buffers();
    void start_acquisition();
    void stop_acquisition();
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
    void get_camera_parameters();

    // Feature writes that count as failed (with a console line) while the
    // camera is not connected, so callers' own failure paths apply.
    PvResult set_enum(const char* name, const char* value);
    PvResult set_float(const char* name, double value);
    bool is_up() const { return parameters != nullptr && stream != nullptr && capture_thread != nullptr; }
    bool acquiring() const;

    PvDevice* device = nullptr;
    PvStream* stream = nullptr;
    std::list<PvBuffer*> stream_buffers;
    PvGenCommand* acquisition_start = nullptr;
    PvGenCommand* acquisition_stop = nullptr;
    PvSystem system;
    const PvDeviceInfo* device_info = nullptr;
    PvGenParameterArray* parameters = nullptr;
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

    // Bound on the IP-configuration retries of one bring-up.
    static constexpr int ip_configuration_attempts = 10;

signals:
    void send_calibration_finished_message();
    void send_data_to_ui(uint8_t* data);

public slots:
    void load_calibration();

private:
    bool usable(const char* what) const;
    void release_connection();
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
