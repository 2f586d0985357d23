#include "spectral_callbacks.h"

#include "camera.h"
#include "capture_thread.h"
#include "threads/console.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/spectral_frames.h"
#include "threads/queued_signal_sync.h"
#include "settings/atomic_file.h"
#include "settings/parameter.h"

#include <opencv2/core.hpp>

uint16_t calibration_frame_count = 0;

long onDataCallback_acquisition(unsigned char* data, unsigned long, unsigned long)
{
    // The frame is in its slot before its count is released, and the
    // display hears of it only after that.
    if (!spectral_frames || !spectral_frames->process_line(data, R, G, B, [] { ready_to_send.release(); }))
        return 0;
    const QueuedSignal queued;
    emit camera->send_data_to_ui(spectral_frames->composite().newest());
    return 0;
}

static void store_reference(cv::Mat& reference, const char* path, const char* done_line)
{
    // The division makes a new, continuous matrix, so replace_file can take it as one run of
    // bytes.
    cv::Mat mean = camera->calibration_sum / double(calibration_lines);
    {
        std::lock_guard<std::mutex> lock(camera->references_mutex);
        mean.copyTo(reference);  // into the reference's own storage
    }
    // From the capture's own copy: a load on the GUI thread may rewrite the
    // reference while the file is written.
    FileResult written = replace_file(path, mean.data, mean.total() * mean.elemSize());
    if (!written.ok)
        console_line(std::string("*** cannot write ") + path + " (" + written.error +
                     "); the new reference is used until the program ends ***");
    else if (!written.warning.empty())
        console_line(std::string("*** ") + path + " " + written.warning + " ***");
    console_line(done_line);
}

long onDataCallback_calibration(unsigned char* data, unsigned long, unsigned long)
{
    console_line(">>> acquisition number: " + std::to_string(calibration_frame_count));
    if (!camera->black_requested && !camera->white_requested)
        return 0;
    const int rows = static_cast<int>(camera->height);
    // Counts 0 to 34 each add a line. The call that finds 35 adds nothing and finishes the
    // reference, so it takes 36 calls.
    if (calibration_frame_count != calibration_lines) {
        cv::Mat line(rows, 1024, CV_16UC1, data, 2048);
        cv::Mat samples;
        line.convertTo(samples, CV_32F, 1, 0);
        // Whole 16-bit samples stay exact in the float sum: 35 * 65535 = 2293725, below the
        // 16777216 up to which a float holds every integer.
        camera->calibration_sum += samples;
        ++calibration_frame_count;
        return 0;
    }
    camera->stop_acquisition();
    if (camera->black_requested) {
        camera->black_requested = false;
        store_reference(camera->black, "./black", ">>> black frame acquisition OK! >>>");
    } else {
        camera->white_requested = false;
        store_reference(camera->white, "./white", ">>> white frame acquisition OK! >>>");
    }
    camera->publish_references();
    camera->calibration_sum = cv::Mat::zeros(rows, 1024, CV_32F);
    camera->data_callback = nullptr;
    calibration_frame_count = 0;
    return 0;
}

void Camera::clear_reference_capture()
{
    // The loop is not running; the join only makes its last work visible.
    if (capture_thread)
        capture_thread->join();
    black_requested = false;
    white_requested = false;
    if (height > 0)
        calibration_sum = cv::Mat::zeros(static_cast<int>(height), 1024, CV_32F);
    calibration_frame_count = 0;
    DataCallback calibration = onDataCallback_calibration;
    // Swaps in null only if the calibration callback is installed; an acquisition callback stays
    // in place.
    data_callback.compare_exchange_strong(calibration, nullptr);
}

void Camera::register_callback_calibration()
{
    data_callback = onDataCallback_calibration;
}

void Camera::register_callback_acquisition()
{
    data_callback = onDataCallback_acquisition;
}
