#include "capture_thread.h"

#include "camera.h"
#include "threads/console.h"
#include "pipeline/block_counter.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/shared_belt_placer.h"
#include "pipeline/spectral_frames.h"
#include "threads/queued_signal_sync.h"
#include "rgb_camera.h"
#include "spectral_callbacks.h"

#include <PvBuffer.h>
#include <PvGenParameter.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {


// Once a second at most, so a camera that keeps sending bad buffers cannot
// flood the console.
class RateLimitedLine {
public:
    void report(const std::string& text)
    {
        ++count_;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(1))
            return;
        console_line(count_ > 1 ? text + " (" + std::to_string(count_) + " since the last report)" : text);
        count_ = 0;
        last_ = now;
    }

private:
    int count_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// Pulses a camera missed, said once an event: what is found within a short
// while (a long gap is found in steps as the other camera's frames come)
// goes into one line, said once the camera has counted right for a moment.
class MissedPulseReport {
public:
    void add(const std::optional<BeltPlacer::Slip>& slip)
    {
        if (!slip || slip->at_start)
            return;
        const int c = slip->camera == BeltCamera::spectral ? 0 : 1;
        if (slip->restart) {
            console_line(std::string("*** the ") + name_[c] + " camera counts anew: its buffers are placed beside the "
                         "other camera's (" + std::to_string(slip->pulses) + " pulses on) ***");
            return;
        }
        pending_[c] += slip->pulses;
        last_[c] = std::chrono::steady_clock::now();
    }
    void say_when_quiet()
    {
        for (int c : {0, 1}) {
            if (pending_[c] == 0 || std::chrono::steady_clock::now() - last_[c] < std::chrono::milliseconds(500))
                continue;
            console_line(std::string("*** the ") + name_[c] + " camera missed " + grouped(pending_[c]) +
                         " trigger pulses: check its encoder input ***");
            pending_[c] = 0;
        }
    }

private:
    static std::string grouped(int64_t n)
    {
        std::string digits = std::to_string(n), out;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0)
                out += ',';
            out += digits[i];
        }
        return out;
    }
    const char* const name_[2] = {"spectral", "RGB"};
    int64_t pending_[2] = {0, 0};
    std::chrono::steady_clock::time_point last_[2]{};
};

void end_acquisition(PvGenCommand* acquisition_stop, PvDevice* device, PvStream* stream, uint32_t retrieve_timeout_ms)
{
    if (acquisition_stop)
        acquisition_stop->Execute();
    device->StreamDisable();
    stream->AbortQueuedBuffers();
    while (stream->GetQueuedBufferCount() > 0) {
        PvBuffer* buffer = nullptr;
        PvResult operation;
        stream->RetrieveBuffer(&buffer, &operation, retrieve_timeout_ms);
    }
}

// The frame tags' clock: the one every process of the machine shares.
int64_t monotonic_now_ns()
{
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The first processor the process may use (processor 0 on the machine by the
// belt), so a process confined to some processors stays on them.
void pin_to_first_processor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0)
        return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set))
        ++first;
    if (first == CPU_SETSIZE)
        return;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    for (long i = 0; i < n && i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            console_line("running on " + std::to_string(i));
}

// Retrieves, hands every good buffer of at least `bytes` to `take` with its
// place (buffers from the run's first, by block ID, so lost and bad buffers
// keep theirs) and the place of every other to `lose`, queues it again,
// until a stop is requested.
template <typename Take, typename Lose>
void capture_loop(CaptureLoop& thread, PvStream* stream, uint32_t bytes, const char* what, MissedPulseReport& missed,
                  Take take, Lose lose)
{
    RateLimitedLine short_buffers;
    RateLimitedLine duplicates;
    RateLimitedLine incomplete;
    BlockCounter counter;
    while (!stop_is_requested(thread)) {
        missed.say_when_quiet();
        PvBuffer* buffer = nullptr;
        PvResult operation;
        PvResult result = stream->RetrieveBuffer(&buffer, &operation, thread.retrieve_timeout_ms);
        if (!result.IsOK())
            continue;
        const BlockCounter::Place place = counter.count(buffer->GetBlockID());
        if (place.duplicate) {
            duplicates.report(std::string("*** ") + what + " block " + std::to_string(buffer->GetBlockID()) +
                              " came twice: dropped ***");
        } else if (!operation.IsOK()) {
            // Packets that never came, even asked again: not a short frame
            // (the camera sent less), which says its own line.
            const char* code = operation.GetCodeString().GetAscii();
            const std::string why = operation == PvResult::MISSING_PACKETS ? "packets missing"
                                    : operation == PvResult::TIMEOUT       ? "packets missing when its time ran out"
                                                                           : code ? code : "?";
            if (!(operation == PvResult::ABORTED))
                incomplete.report(std::string("*** ") + what + " incomplete (" + why + "), dropped ***");
            lose(place);   // told where its place gets its map
        } else if (buffer->GetAcquiredSize() < bytes) {
            // Using bytes past its end would show and classify stale data.
            short_buffers.report(std::string("*** ") + what + " short: " + std::to_string(buffer->GetAcquiredSize()) +
                                 " of " + std::to_string(bytes) + " bytes, dropped ***");
            lose(place);
        } else {
            // A buffer that came late is placed by its ID alone.
            take(buffer, place, place.behind ? 0 : buffer->GetReceptionTime());
        }
        stream->QueueBuffer(buffer);
    }
}

// What the spectral frames lost, said at most once a second while it grows.
class SpectralLossReport {
public:
    void update(const SpectralFrames& frames)
    {
        const int64_t lines = frames.lines_lost() - lines_told_;
        const int64_t lost = frames.frames_lost() - frames_told_;
        if (lines == 0 && lost == 0)
            return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(1))
            return;
        std::string text = "*** spectral camera lost ";
        if (lines > 0)
            text += std::to_string(lines) + " line(s), each filled from its neighbour";
        if (lines > 0 && lost > 0)
            text += ", and ";
        if (lost > 0)
            text += std::to_string(lost) + " frame(s), which fire no valve";
        console_line(text + " ***");
        lines_told_ += lines;
        frames_told_ += lost;
        last_ = now;
    }
    void reset(const SpectralFrames& frames)
    {
        lines_told_ = frames.lines_lost();
        frames_told_ = frames.frames_lost();
    }

private:
    int64_t lines_told_ = 0;
    int64_t frames_told_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void CaptureLoop::exit_thread()
{
    QMutexLocker lock(&stop_mutex);
    stop_requested = true;
}

void CaptureThread::run()
{
    pin_to_first_processor();
    const uint32_t line_bytes = uint32_t(camera->line_size) * 2;
    SpectralLossReport losses;
    if (spectral_frames)
        losses.reset(*spectral_frames);
    MissedPulseReport missed;
    capture_loop(*this, camera->stream, line_bytes, "spectral line", missed,
                 [&losses, &missed](PvBuffer* buffer, const BlockCounter::Place& place, int64_t received_ns) {
                     DataCallback callback = camera->data_callback.load();
                     if (!callback)
                         return;
                     // Sorting places each line on the belt; a reference capture only averages.
                     if (spectral_frames && callback == onDataCallback_acquisition) {
                         const SharedBeltPlacer::Line line =
                             belt_placer.place_spectral_line(place.index, received_ns, place.renumbered);
                         missed.add(line.slip);
                         // A restart the placer could not place is left to the pairing.
                         const bool unplaced_restart = place.renumbered && !(line.slip && line.slip->restart);
                         // The lines before this one lie off: placed with what
                         // either camera was found to have missed since.
                         if (line.moved)
                             spectral_frames->spoil_frame();
                         if (!spectral_frames->place_line(line.index, unplaced_restart))
                             return;
                         losses.update(*spectral_frames);
                     }
                     // Before the callback, which may complete the frame with this line;
                     // the frame's first block is the one its line 0 had.
                     if (spectral_frames) {
                         FrameRing& ring = spectral_frames->ring();
                         const uint64_t id = buffer->GetBlockID();
                         const int64_t now = monotonic_now_ns();
                         if (spectral_frames->lines_in_frame() == 0)
                             ring.tag_fill(id - uint64_t(spectral_frames->position()), now, true);
                         ring.tag_fill(id, now, false);
                     }
                     callback(buffer->GetDataPointer(), 0, buffer->GetBlockID());
                 },
                 [&losses](const BlockCounter::Place& place) {
                     if (spectral_frames && camera->data_callback.load() == onDataCallback_acquisition &&
                         place.index >= 0) {
                         spectral_frames->note_lost_line(belt_placer.place_spectral_line(place.index, 0, false).index);
                         losses.update(*spectral_frames);
                     }
                 });
    // A partly assembled frame is never published.
    if (spectral_frames)
        spectral_frames->reset_position();
    end_acquisition(camera->acquisition_stop, camera->device, camera->stream, retrieve_timeout_ms);
    ended.fetch_add(1, std::memory_order_release);
}

// A buffer with memory of its own: copied into a slot of the ring.
static PublishedFrame copy_rgb_frame(const uint8_t* from)
{
    std::memcpy(rgb_frames->fill_buffer(), from, rgb_frame_bytes);
    return rgb_frames->publish();
}

// Some stream buffer has memory of its own, so its frames are copied.
static bool some_rgb_frame_copied()
{
    for (PvBuffer* buffer : rgb_camera->stream_buffers)
        if (buffer->GetSize() > 0 && !rgb_frames->is_lent(buffer->GetDataPointer()))
            return true;
    return false;
}

void RGB_CaptureThread::run()
{
    // Only for buffers with memory of their own, which are copied on the
    // map's path; the first buffer is a frame's time away, more than the
    // warming takes.
    if (rgb_frames && some_rgb_frame_copied())
        rgb_frames->warm_free_slots();
    MissedPulseReport missed;
    capture_loop(*this, rgb_camera->stream, rgb_frame_bytes, "RGB frame", missed,
                 [this, &missed](PvBuffer* buffer, const BlockCounter::Place& place, int64_t received_ns) {
                     if (!rgb_frames)
                         return;
                     const SharedBeltPlacer::Frame placed =
                         belt_placer.place_rgb_frame(place.index, received_ns, place.renumbered);
                     missed.add(placed.slip);
                     // A frame in which pulses went missing shows two stretches
                     // of belt: its place fires nothing. (The cameras' start a
                     // few pulses apart moves only the run's first pair.)
                     if (placed.slip && placed.slip->camera == BeltCamera::rgb && !placed.slip->restart &&
                         !placed.slip->at_start) {
                         rgb_frames->publish_lost(placed.place);
                         ready_to_send_rgb.release();
                         return;
                     }
                     const bool unplaced_restart =
                         place.renumbered && !(placed.slip && placed.slip->camera == BeltCamera::rgb && placed.slip->restart);
                     rgb_frames->tag_fill(buffer->GetBlockID(), monotonic_now_ns(), true);
                     rgb_frames->place_fill(placed.place, unplaced_restart, placed.start);
                     PublishedFrame frame;
                     uint8_t* data = buffer->GetDataPointer();
                     if (rgb_frames->is_lent(data)) {
                         // Written in place: the slot is the frame's now, and
                         // the buffer goes back to the stream with another
                         // (or, told, with none: it never touches the frame).
                         const uint32_t size = buffer->GetSize();
                         frame = rgb_frames->publish_lent(data);
                         give_buffer_memory_(buffer, size);
                     } else {
                         frame = copy_rgb_frame(data);
                     }
                     // A frame dropped for want of a free slot has nothing to show.
                     if (!frame.dropped()) {
                         const QueuedSignal queued;
                         emit rgb_camera->send_rgbdata_to_ui(const_cast<uint8_t*>(frame.data));
                     }
                     ready_to_send_rgb.release();
                 },
                 [](const BlockCounter::Place& place) {
                     if (!rgb_frames || place.index < 0)
                         return;
                     rgb_frames->publish_lost(belt_placer.place_rgb_frame(place.index, 0, false).place);
                     ready_to_send_rgb.release();
                 });
    if (rgb_frames)
        rgb_frames->close_run();
    end_acquisition(rgb_camera->acquisition_stop, rgb_camera->device, rgb_camera->stream, retrieve_timeout_ms);
    ended.fetch_add(1, std::memory_order_release);
}
