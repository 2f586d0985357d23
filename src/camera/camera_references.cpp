// The black and white references of the spectral camera: files, loading,
// and handing them to the line processing.
#include "camera.h"

#include "capture_thread.h"
#include "threads/console.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/spectral_frames.h"
#include "threads/queued_signal_sync.h"
#include "settings/atomic_file.h"
#include "spectral_callbacks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

std::string size_text(const std::string& holds, size_t expected)
{
    return "holds " + holds + " bytes where " + std::to_string(expected) + " belong to the current regions";
}

// Reads a reference file of exactly `expected` bytes into `out`; otherwise
// says why not. Only a regular file of that size is read (a pipe or a device
// would block or answer for ever), and then no more than expected + 1 bytes.
std::string read_reference_file(const char* path, std::string& out, size_t expected)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return std::string("cannot be read (open: ") + std::strerror(errno) + ")";
    if (!S_ISREG(st.st_mode))
        return std::string("is not a regular file (") + kind_of(st.st_mode) + ")";
    if (size_t(st.st_size) != expected)
        return size_text(std::to_string(st.st_size), expected);
    // The file may still change before it is read.
    bool longer = false;
    const FileResult read = read_file_head(path, out, expected, &longer);
    if (!read.ok)
        return "cannot be read (" + read.error + ")";
    if (longer)
        return size_text("more than " + std::to_string(expected), expected);
    if (out.size() != expected)
        return size_text(std::to_string(out.size()), expected);
    return std::string();
}

}  // namespace

bool Camera::read_reference(const char* path, float* buffer, float neutral)
{
    const size_t expected = size_t(line_size) * sizeof(float);
    std::string content;
    const std::string problem = read_reference_file(path, content, expected);
    std::lock_guard<std::mutex> lock(references_mutex);
    if (!problem.empty()) {
        // A reference of another region setting is meaningless here; a
        // neutral one keeps reflectance finite.
        console_line(std::string("*** ") + path + " " + problem + "; a neutral reference is used ***");
        std::fill(buffer, buffer + line_size, neutral);
        return false;
    }
    std::memcpy(buffer, content.data(), expected);
    return true;
}

void Camera::publish_references()
{
    if (!spectral_frames || !white_buf || !black_buf)
        return;
    std::lock_guard<std::mutex> lock(references_mutex);
    spectral_frames->set_references(make_reference_set(static_cast<int>(height), black_buf.get(), white_buf.get()));
}

int Camera::init_calibration_load()
{
    if (!usable("loading the references"))
        return -1;
    bool white_ok = read_reference("./white", white_buf.get(), 4095.0f);
    bool black_ok = read_reference("./black", black_buf.get(), 0.0f);
    publish_references();
    if (!white_ok || !black_ok)
        return -1;
    console_line(">>> load calibration init success! >>> ");
    return 0;
}

void Camera::load_calibration()
{
    console_line(">>> loading calibration file......");
    last_load_ok = false;
    if (usable("loading the references")) {
        bool white_ok = read_reference("./white", white_buf.get(), 4095.0f);
        if (white_ok)
            console_line(">>> white file loaded successfully! >>>");
        bool black_ok = read_reference("./black", black_buf.get(), 0.0f);
        if (black_ok)
            console_line(">>> black file loaded successfully! >>>");
        publish_references();
        last_load_ok = white_ok && black_ok;
        console_line(last_load_ok ? ">>> load calibration finished! >>> "
                                  : "*** load calibration failed; neutral references used for what was missing ***");
    }
    const QueuedSignal queued;
    emit send_calibration_finished_message();
}

Camera::CaptureEnd Camera::end_reference_capture(int wait_ms)
{
    CaptureEnd end;
    if (!capture_thread)
        return end;
    const bool capturing =
        data_callback.load() == onDataCallback_calibration || black_requested || white_requested;
    if (!capturing)
        return end;
    // A capture ends its own loop after its last line; one that cannot get
    // there in time is stopped between two lines.
    if (capture_thread->isRunning() && !capture_thread->wait(static_cast<unsigned long>(std::max(wait_ms, 0))))
        stop_acquisition();
    capture_thread->join();
    // The loop has ended: what it left is ours now.
    if (black_requested || white_requested) {
        end.cut = true;
        end.black = black_requested;
        end.lines = calibration_frame_count;
    }
    clear_reference_capture();
    return end;
}
