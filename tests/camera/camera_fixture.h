#pragma once
// What the camera tests share: the settings the cameras read, clean-up of
// the process-wide cameras, frame slots and counts, lines driven by the
// encoder, and a data callback that notes what the capture loop handed it.

#include "camera/camera.h"
#include "camera/capture_thread.h"
#include "camera/rgb_camera.h"
#include "camera/spectral_callbacks.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/spectral_frames.h"
#include "settings/plant.h"
#include "settings/parameter.h"

#include <PvSim.h>
#include <belt/render.h>   // the tests' own renderings of what the cameras see

#include <QDeadlineTimer>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sched.h>
#include <vector>

// Settings of a machine with two sensor regions (150 bands) and two bands
// for the classifier.
inline const std::vector<int> two_regions = {0, 100, 200, 50};
constexpr int two_regions_height = 150;
constexpr float test_exposure = 120.3f;

inline void apply_camera_settings(const std::vector<int>& regions = two_regions,
                                  const std::vector<int>& bands = {3, 120})
{
    mroi = regions;
    valid = bands;
    file_explosure = test_exposure;
    // The simulated shutter has no motor to wait for; the bring-up test of
    // the real pauses sets them back.
    plant.shutter_move_pause_ms = 5;
    plant.frame_retrieve_timeout_ms = 100;
    R = 10;
    G = 60;
    B = 140;
}

inline void drain(QSemaphore& semaphore)
{
    semaphore.tryAcquire(semaphore.available());
}

// Cameras first: their capture threads may still hand frames over.
inline void release_camera_globals()
{
    delete camera;
    camera = nullptr;
    delete rgb_camera;
    rgb_camera = nullptr;
    delete spectral_frames;
    spectral_frames = nullptr;
    delete rgb_frames;
    rgb_frames = nullptr;
    drain(ready_to_send);
    drain(ready_to_send_rgb);
    calibration_frame_count = 0;
    mroi.clear();
    valid.clear();
    file_explosure = 0;
}

// Polls with the event loop running; false when the bound passed first.
template <typename Condition>
bool wait_until(Condition condition, int bound_ms = 20000)
{
    QDeadlineTimer deadline(bound_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QTest::qWait(2);
    }
    return true;
}

// Stops the encoder on an RGB frame boundary, which is also a spectral line
// boundary, so every later pulse count maps to whole lines and frames.
inline int64_t stop_encoder_aligned()
{
    pvsim::encoder_stop();
    const int64_t p = pvsim::encoder_position();
    pvsim::encoder_advance((1024 - p % 1024) % 1024);
    return pvsim::encoder_position();
}

constexpr int64_t pulses_per_spectral_line = 4;
constexpr int64_t pulses_per_rgb_frame = 1024;

// The sensor rows a region list selects, in delivery order.
inline std::vector<int> selected_rows(const std::vector<int>& regions)
{
    std::vector<int> rows;
    for (size_t i = 0; i + 1 < regions.size(); i += 2)
        for (int k = 0; k < regions[i + 1]; ++k)
            rows.push_back(std::min(regions[i] + k, 1080));
    return rows;
}

// What the spectral loop tells when it pins itself: the lowest processor
// this process may run on (0 unless the tests run confined to others).
inline QString pinned_line()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int first = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &set))
            ++first;
    return QString("running on %1").arg(first);
}

inline QStringList lines_starting(const QStringList& lines, const QString& head)
{
    QStringList out;
    for (const QString& line : lines)
        if (line.startsWith(head))
            out << line;
    return out;
}

// A data callback that notes each line's block ID and belt position, then
// (optionally) passes the line on to the program's own callback.
struct LineLog {
    std::atomic<int> lines{0};
    std::mutex mutex;
    std::vector<uint64_t> block_ids;
    std::vector<int64_t> positions;
    DataCallback next = nullptr;

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        block_ids.clear();
        positions.clear();
        lines = 0;
    }
    std::vector<int64_t> taken_positions()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return positions;
    }
    std::vector<uint64_t> taken_block_ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return block_ids;
    }
};

inline LineLog line_log;

inline long logging_callback(uint8_t* data, unsigned long unused, unsigned long block_id)
{
    if (line_log.next)
        line_log.next(data, unused, block_id);
    {
        std::lock_guard<std::mutex> lock(line_log.mutex);
        line_log.block_ids.push_back(block_id);
        line_log.positions.push_back(pvsim::belt_position(pvsim::spectral_mac, block_id).value_or(-1));
    }
    line_log.lines.fetch_add(1);
    return 0;
}

// Drives `count` spectral lines through a running loop that logs them, a
// few at a time so the stream never runs out of queued buffers.
inline bool feed_spectral_lines(int count, int chunk = 16)
{
    const int target = line_log.lines.load() + count;
    while (count > 0) {
        const int now = std::min(count, chunk);
        const int expected = line_log.lines.load() + now;
        pvsim::encoder_advance(now * pulses_per_spectral_line);
        if (!wait_until([&] { return line_log.lines.load() >= expected; }))
            return false;
        count -= now;
    }
    return line_log.lines.load() == target;
}

// A spectral camera brought up on the default network, as `camera`.
inline bool bring_up_spectral_camera()
{
    camera = new Camera;
    return camera->init_camera() == 0;
}
