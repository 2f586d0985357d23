#pragma once
// What the Aravis tests share: the private network they run in, the
// machine's cameras pointed at the namespace's addresses, the settings the
// cameras read, and a data callback that checks every line it is handed
// against the peer's pattern.

#include "camera/camera.h"
#include "camera/capture_thread.h"
#include "camera/rgb_camera.h"
#include "camera/spectral_callbacks.h"
#include "peer.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/spectral_frames.h"
#include "settings/plant.h"
#include "private_network.h"
#include "settings/parameter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The test's own namespace: the spectral peer at 127.0.0.2, the RGB peer at
// 127.0.0.3, the IP configuration responder on 255.255.255.255 only: a
// camera that still has an address of another subnet sees nothing else.
#define ARAVIS_TEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv)                                  \
    {                                                                \
        enter_private_network({"127.0.0.2", "127.0.0.3"});           \
        QCoreApplication app(argc, argv);                            \
        TestClass test;                                              \
        return QTest::qExec(&test, argc, argv);                      \
    }

inline void point_cameras_at_namespace()
{
    plant.spectral_camera_address = {"70:f8:e7:b0:07:c4", "127.0.0.2", "255.0.0.0", "127.0.0.1"};
    plant.rgb_camera_address = {"00:26:ac:a1:00:9d", "127.0.0.3", "255.0.0.0", "127.0.0.1"};
}

// Two sensor regions, 150 rows, though the peer sends the 224 rows it is
// started with: the peer does not derive its height from the regions.
inline const std::vector<int> two_regions = {0, 100, 200, 50};
constexpr float test_exposure = 120.3f;

inline void apply_camera_settings()
{
    mroi = two_regions;
    valid = {3, 120};
    file_explosure = test_exposure;
    // The fake camera has no shutter motor to wait for; the real pause has
    // a test of its own.
    plant.shutter_move_pause_ms = 10;
    // Each capture loop's wait for a buffer: a stop or a test of an idle
    // stream waits for it, nothing else (the real length has its test).
    plant.frame_retrieve_timeout_ms = 250;
}

// Starts the IP configuration responder and the camera peers (`rgb` may be
// null); empty, or what the first one that failed printed.
inline QString start_peers(Peer& responder, Peer& spectral, Peer* rgb)
{
    if (!responder.start_force_ip_responder("255.255.255.255"))
        return responder.failure();
    if (!spectral.start(spectral_peer()))
        return spectral.failure();
    if (rgb && !rgb->start(rgb_peer()))
        return rgb->failure();
    return {};
}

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
    ready_to_send.tryAcquire(ready_to_send.available());
    ready_to_send_rgb.tryAcquire(ready_to_send_rgb.available());
}

template <typename Condition>
bool wait_until(Condition condition, int bound_ms = 20000)
{
    QDeadlineTimer deadline(bound_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QTest::qWait(5);
    }
    return true;
}

// The peer fills line k with (row * 3 + column + k) & 0xfff; a line is
// intact when one sample in every 512 (every packet of the smallest size
// holds some) fits the k its first sample gives.
struct LineLog {
    std::atomic<int> lines{0};
    std::atomic<int> damaged{0};
    std::atomic<int> block_steps_other_than_one{0};
    std::atomic<uint64_t> last_block{0};
    int rows = 224;
};
inline LineLog line_log;

inline bool line_is_intact(const uint16_t* line, int rows)
{
    const unsigned k = line[0];
    const size_t samples = size_t(rows) * 1024;
    for (size_t i = 0; i < samples; i += 509) {
        const size_t row = i / 1024, column = i % 1024;
        if (line[i] != ((row * 3 + column + k) & 0xfff))
            return false;
    }
    return line[samples - 1] == (((size_t(rows) - 1) * 3 + 1023 + k) & 0xfff);
}

inline long checking_callback(uint8_t* data, unsigned long, unsigned long block_id)
{
    if (!line_is_intact(reinterpret_cast<const uint16_t*>(data), line_log.rows))
        line_log.damaged.fetch_add(1);
    const uint64_t last = line_log.last_block.exchange(block_id);
    // Block IDs count 1 to 65535 and wrap to 1.
    if (last != 0 && !(block_id == last + 1 || (last == 65535 && block_id == 1)))
        line_log.block_steps_other_than_one.fetch_add(1);
    line_log.lines.fetch_add(1);
    return 0;
}

inline void reset_line_log()
{
    line_log.lines = 0;
    line_log.damaged = 0;
    line_log.block_steps_other_than_one = 0;
    line_log.last_block = 0;
}

// The peers started (as start_peers) and the machine's cameras pointed at
// them, with the test settings, brought up through the program's own
// bring-up (the RGB one where there is an RGB peer); the spectral one hands
// its lines to checking_callback. Empty, or what failed.
inline QString start_peers_and_cameras(Peer& responder, Peer& spectral, Peer* rgb)
{
    const QString peers = start_peers(responder, spectral, rgb);
    if (!peers.isEmpty())
        return peers;
    point_cameras_at_namespace();
    apply_camera_settings();
    camera = new Camera(nullptr);
    if (camera->init_camera() != 0)
        return "the spectral camera's bring-up failed";
    if (rgb) {
        rgb_camera = new RGB_Camera(nullptr);
        if (rgb_camera->init_camera() != 0)
            return "the RGB camera's bring-up failed";
    }
    camera->data_callback = checking_callback;
    return {};
}
