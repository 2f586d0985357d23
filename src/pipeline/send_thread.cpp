#include "send_thread.h"

#include "console.h"
#include "fifo_io.h"
#include "fill_stream.h"
#include "frame_handoff.h"
#include "plant.h"
#include "queued_signal_sync.h"
#include "save_buf.h"
#include "settings/parameter.h"
#include "thread_slice.h"
#include "spectral_frames.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

std::function<void(const ValveMapOrigin&)> valve_map_hook;

namespace {

constexpr int pipe_bytes = 1 << 20;
constexpr int threshold_drain_ms = 1000;
constexpr int threshold_write_ms = 5000;
constexpr int semaphore_wait_ms = 50;
constexpr int caught_up_pairs = 8;
// Transfers with the classifier wait as long as it is there.
constexpr int no_timeout = -1;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Waits until the classifier has taken everything written so far, so a
// threshold text never shares a read with the frame bytes after it.
void wait_drained(int fd, const std::atomic<bool>& stop)
{
    for (int waited = 0; waited < threshold_drain_ms && !stop; waited += 5) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0)
            return;
        QThread::msleep(5);
    }
}

bool write_whole_file(const std::string& path, const void* data, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace

SendThread::SendThread(QObject* parent)
    : QThread(parent), mask_display_(mask_bytes), mask_display_rgb_(mask_bytes),
      maps_(new uint8_t[size_t(map_slots) * valve_map_bytes]()), zeros_(new uint8_t[mask_bytes]())
{
    waiting_ = [this] { while_waiting(); };
}

SendThread::~SendThread()
{
    stop_and_wait();
    close_fd(img_fd_);
    close_fd(rgb_fd_);
}

void SendThread::stop_and_wait()
{
    stop_ = true;
    wait();
}

void SendThread::send_thresholds(int spectral, int rgb)
{
    std::lock_guard<std::mutex> lock(threshold_mutex_);
    pending_threshold_ = spectral;
    pending_threshold_rgb_ = rgb;
    thresholds_pending_ = true;
}

bool SendThread::create_pipes()
{
    const std::pair<const std::string*, const char*> pipes[] = {
        {&plant.img_fifo, "make img fifo failed!"},
        {&plant.mask_fifo, "make mask fifo failed!"},
        {&plant.rgb_fifo, "make rgb fifo failed!"},
        {&plant.mask_rgb_fifo, "make mask_rgb fifo failed!"},
    };
    for (const auto& [path, message] : pipes) {
        FifoCheck check = ensure_fifo(*path);
        if (check == FifoCheck::ok || check == FifoCheck::created)
            continue;
        console_line(message);
        if (check == FifoCheck::not_a_fifo)
            console_line("*** " + *path + " exists and is not a named pipe; it is left alone ***");
        return false;
    }
    return true;
}

bool SendThread::write_threshold(int fd, int value, const char* label)
{
    std::string text = std::to_string(value);
    IoResult r = write_fully(fd, text.data(), text.size(), stop_, threshold_write_ms);
    if (r != IoResult::done)
        return false;
    if (label)
        console_line(std::string(">>> ") + label + " threshold " + text + " send to python");
    else
        console_line("threshold send success  " + text);
    wait_drained(fd, stop_);
    return true;
}

bool SendThread::try_connect()
{
    if (img_fd_ < 0) {
        discard_left_bytes(plant.img_fifo);
        img_fd_ = try_open_fifo_writer(plant.img_fifo);
    }
    if (img_fd_ < 0)
        return false;
    if (rgb_fd_ < 0) {
        discard_left_bytes(plant.rgb_fifo);
        rgb_fd_ = try_open_fifo_writer(plant.rgb_fifo);
    }
    if (rgb_fd_ < 0)
        return false;
    grow_pipe(img_fd_, pipe_bytes);
    grow_pipe(rgb_fd_, pipe_bytes);
    {
        // What the settings page sent while no classifier was there is
        // superseded by the values sent now.
        std::lock_guard<std::mutex> lock(threshold_mutex_);
        thresholds_pending_ = false;
    }
    if (!write_threshold(img_fd_, file_threshold, "spec") || !write_threshold(rgb_fd_, file_threshold_rgb, "rgb")) {
        disconnect_classifier("it went away while the thresholds were sent");
        return false;
    }
    connected_ = true;
    return true;
}

void SendThread::disconnect_classifier(const std::string& why)
{
    // What was sent of a pair is lost with the classifier.
    spectral_sent_ = rgb_sent_ = false;
    streamed_spectral_ = streamed_rgb_ = 0;
    if (have_spectral_)
        exchange_failed_ = true;
    if (connected_)
        console_line("*** classifier link lost: " + why + "; waiting for the classifier again ***");
    connected_ = false;
    close_fd(img_fd_);
    close_fd(rgb_fd_);
}

void SendThread::write_pending_thresholds()
{
    int spectral, rgb;
    {
        std::lock_guard<std::mutex> lock(threshold_mutex_);
        if (!thresholds_pending_ || !connected_)
            return;
        thresholds_pending_ = false;
        spectral = pending_threshold_;
        rgb = pending_threshold_rgb_;
    }
    if (!write_threshold(img_fd_, spectral, nullptr) || !write_threshold(rgb_fd_, rgb, nullptr))
        disconnect_classifier("it went away while thresholds were sent");
}

// One published frame with its count; false when none came within the wait.
static bool take_published(QSemaphore& counts, FrameRing& ring, PublishedFrame& frame, int wait_ms)
{
    return counts.tryAcquire(1, wait_ms) && ring.take(frame);
}

// A frame for the next pair, taken without waiting unless one is kept already.
static bool keep_one(std::optional<PublishedFrame>& kept, QSemaphore& counts, FrameRing& ring)
{
    PublishedFrame frame;
    if (!kept && take_published(counts, ring, frame, 0))
        kept = frame;
    return kept.has_value();
}

// The frame kept from the wait for the pair before, now this pair's own.
static bool take_kept(std::optional<PublishedFrame>& kept, PublishedFrame& frame)
{
    if (!kept)
        return false;
    frame = *kept;
    kept.reset();
    return true;
}

static void let_go(std::optional<PublishedFrame>& kept, FrameRing& ring)
{
    if (kept)
        ring.release(*kept);
    kept.reset();
}

// After a wait for a fill to begin that passed with none: waiting here too
// would miss the start of the next fill, so the caller comes back to watch.
static int published_wait_ms(const StreamResult& s)
{
    return s.start_waited_out ? 0 : semaphore_wait_ms;
}

bool SendThread::frame_written(IoResult r)
{
    if (r == IoResult::done)
        return true;
    if (r != IoResult::stopped)
        disconnect_classifier("a frame could not be written");
    return false;
}

bool SendThread::send_frame(int fd, const PublishedFrame& frame, size_t bytes)
{
    // The slots stay untouched until the masks are back, and the classifier
    // reads both frames whole before it answers, so the pipes may take the
    // slots' pages by reference.
    return frame_written(splice_fully(fd, frame.data, bytes, stop_, no_timeout, waiting_));
}

bool SendThread::stream_failed(const StreamResult& s)
{
    return s.end == StreamEnd::failed && !frame_written(s.io);
}

void SendThread::drop_spectral()
{
    spectral_frames->ring().release(spectral_);
    have_spectral_ = spectral_sent_ = false;
}

bool SendThread::obtain_spectral()
{
    if (have_spectral_)
        return true;
    if (take_kept(waiting_spectral_, spectral_)) {
        have_spectral_ = true;
        return true;
    }
    FrameRing& ring = spectral_frames->ring();
    StreamResult s;
    if (connected_ && streamed_spectral_ == 0) {
        s = stream_fill(ring, std::nullopt, img_fd_, stop_, no_timeout, waiting_, semaphore_wait_ms);
        if (s.end == StreamEnd::spoiled) {
            discard_exchange(true, false);
            return false;
        }
        if (stream_failed(s))
            return false;
        streamed_spectral_ = s.fill;
    }
    if (!take_published(ready_to_send, ring, spectral_, published_wait_ms(s)))
        return false;
    have_spectral_ = true;
    spectral_sent_ = streamed_spectral_ != 0 && spectral_.fill == streamed_spectral_;
    if (streamed_spectral_ != 0 && !spectral_sent_)
        discard_exchange(true, false);  // a new run discarded the frame sent
    streamed_spectral_ = 0;
    return true;
}

void SendThread::send_spectral()
{
    if (!spectral_sent_ && connected_ && !spectral_.dropped())
        spectral_sent_ = send_frame(img_fd_, spectral_, spectral_frames->frame_bytes());
}

bool SendThread::obtain_rgb()
{
    for (;;) {
        if (!have_rgb_ && !take_rgb())
            return false;
        // A frame left over from an earlier run never pairs with a new one.
        if (rgb_.run < spectral_.run) {
            rgb_frames->release(rgb_);
            have_rgb_ = rgb_sent_ = false;
            continue;
        }
        if (rgb_.run > spectral_.run) {
            if (spectral_sent_)
                discard_exchange(true, rgb_sent_);
            drop_spectral();
            return false;
        }
        pair_complete_ = true;
        dropped_before_ = spectral_frames->ring().dropped_count() + rgb_frames->dropped_count();
        // A pair with a dropped frame never reaches the classifier (unless
        // the spectral frame went while it was filled).
        if (!rgb_.dropped()) {
            send_spectral();
            if (!rgb_sent_ && spectral_sent_)
                rgb_sent_ = send_frame(rgb_fd_, rgb_, rgb_frame_bytes);
        }
        return true;
    }
}

bool SendThread::take_rgb()
{
    FrameRing& ring = *rgb_frames;
    // A frame already there decides whether the pair is sent at all.
    if (take_kept(waiting_rgb_, rgb_) || (streamed_rgb_ == 0 && take_published(ready_to_send_rgb, ring, rgb_, 0))) {
        have_rgb_ = true;
        return true;
    }
    // Still to come: the classifier reads the spectral frame first, then the
    // RGB frame as it is copied.
    if (streamed_rgb_ == 0)
        send_spectral();
    StreamResult s;
    if (spectral_sent_ && streamed_rgb_ == 0) {
        s = stream_fill(ring, spectral_.run, rgb_fd_, stop_, no_timeout, waiting_, semaphore_wait_ms);
        if (s.end == StreamEnd::spoiled) {
            discard_exchange(true, true);
            drop_spectral();
            return false;
        }
        if (stream_failed(s))
            return false;
        streamed_rgb_ = s.fill;
    }
    if (!take_published(ready_to_send_rgb, ring, rgb_, published_wait_ms(s))) {
        // A stop left the spectral frame sent without its partner.
        if (spectral_sent_ && streamed_rgb_ == 0 && ring.run_over(spectral_.run)) {
            discard_exchange(true, false);
            drop_spectral();
        }
        return false;
    }
    have_rgb_ = true;
    rgb_sent_ = streamed_rgb_ != 0 && rgb_.fill == streamed_rgb_;
    if (rgb_sent_)
        ++rgb_streamed_;
    if (streamed_rgb_ != 0 && !rgb_sent_) {
        // The frame sent was discarded by a new run; this one waits for the next pair.
        discard_exchange(true, true);
        drop_spectral();
        streamed_rgb_ = 0;
        return false;
    }
    streamed_rgb_ = 0;
    return true;
}

void SendThread::discard_exchange(bool spectral_sent, bool rgb_sent)
{
    IoResult r = IoResult::done;
    if (!spectral_sent)
        r = write_zeros(img_fd_, spectral_frames->frame_bytes(), stop_, no_timeout, waiting_);
    if (r == IoResult::done && !rgb_sent)
        r = write_zeros(rgb_fd_, rgb_frame_bytes, stop_, no_timeout, waiting_);
    if (frame_written(r) && read_masks(mask_display_.back(), mask_display_rgb_.back()))
        ++pairs_discarded_;
}

bool SendThread::read_masks(uint8_t* spectral, uint8_t* rgb, const std::function<void()>& spectral_read)
{
    // Both read ends open at once, each with room for a whole mask, so the
    // classifier writes the RGB mask while the spectral one is read.
    int spectral_fd = open_fifo_reader(plant.mask_fifo);
    int rgb_fd = spectral_fd >= 0 ? open_fifo_reader(plant.mask_rgb_fifo) : -1;
    bool ok = false;
    if (spectral_fd < 0 || rgb_fd < 0) {
        disconnect_classifier((spectral_fd < 0 ? plant.mask_fifo : plant.mask_rgb_fifo) + " cannot be opened (" +
                              std::strerror(errno) + ")");
    } else {
        grow_pipe(spectral_fd, mask_bytes);
        grow_pipe(rgb_fd, mask_bytes);
        ok = read_mask(spectral_fd, spectral, "spectral");
        if (ok && spectral_read)
            spectral_read();
        ok = ok && read_mask(rgb_fd, rgb, "RGB");
    }
    close_fd(spectral_fd);
    close_fd(rgb_fd);
    return ok;
}

bool SendThread::read_mask(int fd, uint8_t* mask, const char* name)
{
    size_t got = 0;
    IoResult r = read_until(fd, mask, mask_bytes, got, stop_, no_timeout, img_fd_, waiting_);
    if (r == IoResult::done)
        return true;
    if (r == IoResult::stopped)
        return false;
    // The classifier closed its end early. Gone altogether (or the pipe in
    // error): no map from partial masks. Still there: what is missing must
    // not fire a valve.
    pollfd pfd{img_fd_, 0, 0};
    ::poll(&pfd, 1, 0);
    if (r != IoResult::peer_gone || (pfd.revents & POLLERR)) {
        disconnect_classifier(std::string("it went away during the ") + name + " mask");
        return false;
    }
    std::memset(mask + got, 0, mask_bytes - got);
    console_line(std::string("*** ") + name + " mask cut short: " + std::to_string(got) + " of " +
                 std::to_string(mask_bytes) + " bytes, the rest fires no valve ***");
    return true;
}

uint8_t* SendThread::build_map(const uint8_t* mask, const uint8_t* mask_rgb)
{
    uint8_t* map = begin_map(mask);
    builder_.finish_rgb(mask_rgb, map);
    return map;
}

uint8_t* SendThread::begin_map(const uint8_t* mask)
{
    uint8_t* map = maps_.get() + size_t(next_map_) * valve_map_bytes;
    const int padding = file_padding;
    const int used = builder_.begin_spectral(mask, padding, map);
    if (used != padding && !padding_clamp_reported_) {
        console_line("*** padding " + std::to_string(padding) + " reaches beyond the next frame, " +
                     std::to_string(used) + " rows are used ***");
        padding_clamp_reported_ = true;
    }
    return map;
}

bool SendThread::classify()
{
    uint8_t* recvbuf = mask_display_.back();
    uint8_t* recvbuf_rgb = mask_display_rgb_.back();
    // The spectral half is built while the classifier writes the RGB mask.
    // Should the pair's map be given up meanwhile, the half is left unused
    // and the zero maps given in the wait take its slot.
    uint8_t* map = nullptr;
    if (!read_masks(recvbuf, recvbuf_rgb, [&] {
            if (!map_given_)
                map = begin_map(recvbuf);
        }))
        return false;
    if (map_given_) {
        // Its zero map went out while the classifier held it.
        ++pairs_answered_late_;
        return false;
    }

    // Begun when the spectral mask came in: the map was not given up then,
    // and a map given up stays so until its pair ends.
    builder_.finish_rgb(recvbuf_rgb, map);
    emit_map(map, true, spectral_, rgb_);
    mask_display_.publish();
    mask_display_rgb_.publish();
    {
        const QueuedSignal queued;
        emit send_mask(reinterpret_cast<char*>(recvbuf));
        emit send_mask_rgb(reinterpret_cast<char*>(recvbuf_rgb));
    }
    // The archive's copy waits until the map is on its way.
    if (save_buf_queue && save_buf_queue->spec_bytes() == spectral_frames->frame_bytes())
        save_buf_queue->enqueue(reinterpret_cast<const float*>(spectral_.data), reinterpret_cast<const char*>(recvbuf));
    return true;
}

void SendThread::emit_map(const uint8_t* map, bool classified, const PublishedFrame& spectral,
                          const PublishedFrame& rgb)
{
    if (valve_map_hook)
        valve_map_hook({pairs_handled_.load(), spectral, rgb, classified, map});
    if (map == maps_.get() + size_t(next_map_) * valve_map_bytes)
        next_map_ = (next_map_ + 1) % map_slots;
    ++pairs_handled_;
    const QueuedSignal queued;
    emit send_valve_data(const_cast<uint8_t*>(map));
}

void SendThread::emit_zero_map(const char* why, const PublishedFrame& spectral, const PublishedFrame& rgb)
{
    // Nothing is marked, but the padding an earlier map owes this frame is
    // still fired here, as in any map.
    const uint8_t* map = builder_.owes_rows() ? build_map(zeros_.get(), zeros_.get()) : zeros_.get();
    ++zero_maps_;
    ++unreported_zero_maps_;
    in_step_ = 0;
    unreported_why_ = why;
    report_zero_maps();
    emit_map(map, false, spectral, rgb);
}

int SendThread::pairs_waiting() const
{
    return std::min(spectral_frames->ring().waiting_count(), rgb_frames->waiting_count());
}

void SendThread::while_waiting()
{
    if (in_wait_hook_ || !spectral_frames || !rgb_frames || !pair_complete_)
        return;
    in_wait_hook_ = true;
    const bool too_many = !map_given_ && pairs_waiting() > late_after_pairs;
    if (!slow_ && (too_many || spectral_frames->ring().dropped_count() + rgb_frames->dropped_count() > dropped_before_)) {
        slow_ = true;
        console_line("*** classifier slow: frames wait for its answer; pairs it cannot take in time fire no valve ***");
    }
    if (too_many) {
        // Its answer is still read when it comes, but the belt has moved on.
        map_given_ = true;
        emit_zero_map("the classifier is behind");
    }
    if (map_given_)
        serve_waiting_pairs();
    in_wait_hook_ = false;
}

void SendThread::serve_waiting_pairs()
{
    FrameRing& spectral_ring = spectral_frames->ring();
    FrameRing& rgb_ring = *rgb_frames;
    while (keep_one(waiting_spectral_, ready_to_send, spectral_ring) &&
           keep_one(waiting_rgb_, ready_to_send_rgb, rgb_ring)) {
        // Paired as the exchange pairs them: within one run only.
        if (waiting_rgb_->run < waiting_spectral_->run) {
            let_go(waiting_rgb_, rgb_ring);
        } else if (waiting_rgb_->run > waiting_spectral_->run) {
            let_go(waiting_spectral_, spectral_ring);
        } else {
            emit_zero_map("the classifier is behind", *waiting_spectral_, *waiting_rgb_);
            let_go(waiting_spectral_, spectral_ring);
            let_go(waiting_rgb_, rgb_ring);
        }
    }
}

void SendThread::note_classified()
{
    // Back with the belt: a few pairs in a row classified as they came.
    in_step_ = pairs_waiting() <= 1 ? in_step_ + 1 : 0;
    const bool caught_up = slow_ && in_step_ >= caught_up_pairs;
    // What was held back is told before the news that it is over.
    report_zero_maps(caught_up);
    if (caught_up) {
        slow_ = false;
        console_line(">>> classifier caught up: frame pairs are classified again >>>");
    }
}

void SendThread::report_zero_maps(bool at_once)
{
    if (unreported_zero_maps_ == 0)
        return;
    auto now = std::chrono::steady_clock::now();
    if (!at_once && now - last_zero_report_ < std::chrono::seconds(1))
        return;
    console_line("*** " + std::to_string(unreported_zero_maps_) + " frame pair(s) not classified (" + unreported_why_ +
                 "): no valve fired for them ***");
    unreported_zero_maps_ = 0;
    last_zero_report_ = now;
}

void SendThread::release_pair()
{
    if (have_spectral_ && spectral_frames)
        spectral_frames->ring().release(spectral_);
    if (have_rgb_ && rgb_frames)
        rgb_frames->release(rgb_);
    have_spectral_ = have_rgb_ = false;
    spectral_sent_ = rgb_sent_ = false;
    pair_complete_ = map_given_ = false;
}

void SendThread::finish_pair()
{
    bool classified = false;
    // Both frames went whole to the classifier, whatever it makes of them.
    const bool sent = spectral_sent_ && rgb_sent_ && !spectral_.dropped() && !rgb_.dropped();
    if (spectral_.dropped() || rgb_.dropped()) {
        if (spectral_sent_ || rgb_sent_)
            discard_exchange(spectral_sent_, rgb_sent_);
        if (!map_given_)
            emit_zero_map("the classifier is behind");
    } else if (!spectral_sent_ || !rgb_sent_) {
        if (!map_given_)
            emit_zero_map(exchange_failed_ ? "the exchange failed" : "no classifier");
    } else if (!(classified = classify()) && !stop_ && !map_given_) {
        emit_zero_map("the exchange failed");
    }
    if (classified)
        note_classified();
    // Off the map's path: the map is on its way before the disk is touched.
    if (sent && save_enabled)
        dump_pair();
    exchange_failed_ = false;
    release_pair();
}

void SendThread::dump_pair()
{
    if (!QDir().mkpath("./saved_img")) {
        if (!dump_failure_reported_)
            console_line("*** ./saved_img cannot be created; frames are not dumped ***");
        dump_failure_reported_ = true;
        return;
    }
    const std::string n = std::to_string(file_index_);
    bool ok = write_whole_file("./saved_img/spec" + n, spectral_.data, spectral_frames->frame_bytes()) &&
              write_whole_file("./saved_img/rgb" + n, rgb_.data, rgb_frame_bytes);
    if (!ok) {
        if (!dump_failure_reported_)
            console_line(std::string("*** dump ./saved_img/spec") + n + " failed (" + std::strerror(errno) +
                         "); frames are not dumped ***");
        dump_failure_reported_ = true;
        return;
    }
    dump_failure_reported_ = false;
    ++file_index_;
    console_line("save img success!");
}

void SendThread::run()
{
    ignore_sigpipe();
    ask_short_slice("classifier exchange");
    if (!create_pipes())
        return;
    builder_.reset_carries();
    while (!stop_) {
        if (!connected_)
            try_connect();
        else if (!spectral_sent_)
            write_pending_thresholds();  // only between two pairs
        if (!spectral_frames || !rgb_frames) {
            msleep(semaphore_wait_ms);
            continue;
        }
        if (!obtain_spectral() || !obtain_rgb()) {
            report_zero_maps();
            continue;
        }
        finish_pair();
    }
    release_pair();
    if (spectral_frames)
        let_go(waiting_spectral_, spectral_frames->ring());
    if (rgb_frames)
        let_go(waiting_rgb_, *rgb_frames);
}
