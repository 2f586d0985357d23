#include "send_thread.h"

#include "threads/console.h"
#include "fifo_io.h"
#include "frame_handoff.h"
#include "plain_file.h"
#include "settings/plant.h"
#include "threads/queued_signal_sync.h"
#include "save_buf.h"
#include "settings/parameter.h"
#include "spectral_frames.h"
#include "threads/thread_slice.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::function<void(const ValveMapOrigin&)> valve_map_hook;
std::function<void(bool)> valve_map_taken_hook;

namespace {

constexpr int frame_wait_ms = 50;
constexpr int caught_up_pairs = 8;
// A camera's frame waits for its partner until its camera is this many
// places further: one less than the frames a ring keeps, so a partner that
// never comes is told as lost before the ring would give up the frame's data.
constexpr int partner_wait_places = spectral_frame_slots - 1;
// Transfers with the classifier wait as long as it is there.
constexpr int no_timeout = -1;
// A frame streamed while filled goes on in pieces of this many lines, so
// the exchange wakes a few dozen times a frame, not at every line.
constexpr int stream_piece_lines = 8;

const char* cause_text(ZeroCause cause)
{
    switch (cause) {
    case ZeroCause::spectral_lost: return "the spectral camera lost its frame";
    case ZeroCause::rgb_lost: return "the RGB camera lost its frame";
    case ZeroCause::both_lost: return "both cameras lost their frames";
    case ZeroCause::no_data: return "the classifier is behind";
    }
    return "";
}

int64_t place_of(const PublishedFrame& frame)
{
    // Frames nobody placed pair by their order.
    return frame.tag.place >= 0 ? frame.tag.place : int64_t(frame.sequence);
}

}  // namespace

SendThread::SendThread(QObject* parent)
    : QThread(parent), pairing_(partner_wait_places), mask_display_(mask_bytes), mask_display_rgb_(mask_bytes),
      maps_(new uint8_t[size_t(map_slots) * valve_map_bytes]()), map_runs_(new std::atomic<uint64_t>[map_slots]()),
      zeros_(new uint8_t[mask_bytes]()), place_map_(new uint8_t[valve_map_bytes]()),
      zero_place_map_(new uint8_t[valve_map_bytes]()), map_anchors_(new std::atomic<uint64_t>[map_slots]())
{
    waiting_ = [this] { while_waiting(); };
}

SendThread::~SendThread()
{
    stop_and_wait();
}

void SendThread::stop_and_wait()
{
    stop_ = true;
    abort_ = true;
    wait();
}

std::optional<uint64_t> SendThread::run_of_map(const uint8_t* map) const
{
    const uint8_t* first = maps_.get();
    if (map < first || map >= first + size_t(map_slots) * valve_map_bytes)
        return std::nullopt;
    const size_t at = size_t(map - first);
    return map_runs_[at / valve_map_bytes].load();
}

std::optional<uint64_t> SendThread::anchor_of_map(const uint8_t* map) const
{
    const uint8_t* first = maps_.get();
    if (map < first || map >= first + size_t(map_slots) * valve_map_bytes)
        return std::nullopt;
    return map_anchors_[size_t(map - first) / valve_map_bytes].load();
}

uint64_t SendThread::anchor_slots(uint64_t run, int64_t pulse)
{
    std::lock_guard<std::mutex> lock(anchor_mutex_);
    pending_anchor_ = Anchor{run, pulse, ++anchors_given_};
    return anchors_given_;
}

void SendThread::follow_anchor()
{
    std::optional<Anchor> a;
    {
        std::lock_guard<std::mutex> lock(anchor_mutex_);
        a.swap(pending_anchor_);
    }
    // One asked for in a run that has ended counts from the new run's start.
    if (!a || a->run != run_)
        return;
    anchor_ = a->id;
    const PublishedFrame none;
    layer_.reanchor(a->pulse, [this] { return maps_.get() + size_t(next_map_) * valve_map_bytes; },
                    [&](const uint8_t* map, const SlotLayer::Slot& slot) {
                        signal_map(map, false, none, none, -1, slot, nullptr);
                    });
}

std::string SendThread::last_zero_cause() const
{
    std::lock_guard<std::mutex> lock(cause_mutex_);
    return last_zero_cause_;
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

PublishedFrame SendThread::take(FrameRing& ring)
{
    // The frame looked at; it may have lost its data since (no slot), or a
    // new run discarded it, and then nothing is taken.
    PublishedFrame frame;
    ring.take(frame);
    // The counts follow the frames waiting.
    (&ring == rgb_frames ? ready_to_send_rgb : ready_to_send).tryAcquire(1);
    return frame;
}

void SendThread::follow_run()
{
    // The newest run either camera has a frame of is the one paired; what
    // is left of runs before goes without a map.
    PublishedFrame head;
    for (FrameRing* ring : {&spectral_frames->ring(), rgb_frames})
        if (ring->peek(head) && (!run_known_ || head.run > run_)) {
            // A new start of sorting: places count from 0 again.
            run_ = head.run;
            run_known_ = true;
            pairing_.begin_run();
            // The cameras start just before "st" goes out: slot 0 begins
            // where they began counting.
            layer_.begin(0);
            budget_.begin();
            over_budget_ = false;
        }
    for (FrameRing* ring : {&spectral_frames->ring(), rgb_frames})
        while (ring->peek(head) && head.run < run_)
            ring->release(take(*ring));
}

CameraQueue SendThread::queue_of(FrameRing& ring) const
{
    CameraQueue q;
    PublishedFrame head;
    if (ring.peek(head) && head.run == run_)
        q.head = CameraQueue::Head{place_of(head), !head.dropped(), head.tag.lost, head.tag.renumbered};
    q.newest = ring.newest_place();
    if (q.head)
        q.newest = std::max(q.newest, q.head->place);
    q.ended = run_known_ && ring.run_over(run_);
    return q;
}

PairDecision SendThread::decide()
{
    follow_run();
    return pairing_.next(queue_of(spectral_frames->ring()), queue_of(*rgb_frames));
}

bool SendThread::step()
{
    const PairDecision d = decide();
    if (d.kind == PairDecision::wait) {
        if (!stream_spectral())
            wait_for_frames();
        return false;
    }
    act_on(d, false);
    if (stream_.active && stream_spent())
        give_up_stream();
    return true;
}

void SendThread::act_on(const PairDecision& d, bool classifier_busy)
{
    if (d.realigned)
        console_line(std::string("*** ") + (*d.realigned == FrameCamera::spectral ? "spectral" : "RGB") +
                     " camera counts its frames anew; its frames are placed beside the other camera's (" +
                     std::to_string(d.shift) + " places on) ***");
    FrameRing& spectral_ring = spectral_frames->ring();
    FrameRing& rgb_ring = *rgb_frames;
    PublishedFrame s, r;
    if (d.take_spectral)
        s = take(spectral_ring);
    if (d.take_rgb)
        r = take(rgb_ring);
    switch (d.kind) {
    case PairDecision::pair:
        // Busy with an earlier pair, or a frame whose slot went to a fresher
        // one since it was looked at.
        if (classifier_busy || s.dropped() || r.dropped())
            emit_zero_map(cause_text(ZeroCause::no_data), s, r, d.place);
        else
            exchange_pair(s, r, d.place);
        break;
    case PairDecision::zero_map:
        emit_zero_map(cause_text(d.cause), s, r, d.place);
        break;
    default:
        // Its place had its map (said), or its partner's run ended.
        if (d.late)
            ++unreported_late_frames_[d.take_spectral ? "spectral" : "RGB"];
        break;
    }
    if (d.take_spectral)
        spectral_ring.release(s);
    if (d.take_rgb)
        rgb_ring.release(r);
}

void SendThread::wait_for_frames()
{
    // The camera without a frame waiting is the one to wait for.
    PublishedFrame head;
    FrameRing& ring = spectral_frames->ring().peek(head) ? *rgb_frames : spectral_frames->ring();
    // A spectral fill beginning ends the wait too: it may be the next place's.
    const bool fill_may_stream =
        &ring == &spectral_frames->ring() && run_known_ && link_.ready() && !ring.shared_area() && !stream_.active;
    ring.wait_published(frame_wait_ms, fill_may_stream ? last_fill_looked_at_ : UINT64_MAX);
}

bool SendThread::stream_spectral()
{
    FrameRing& ring = spectral_frames->ring();
    PublishedFrame head;
    // A machine that offers shared frames never sends a frame ahead: its
    // classifier may ask for them at the pair the frame would go with.
    if (stream_.active || !run_known_ || !link_.ready() || ring.shared_area() || ring.peek(head))
        return false;
    FillWatch fill;
    if (!ring.watch_fill(fill))
        return false;
    last_fill_looked_at_ = fill.serial;
    // Only the frame the pairing takes next: nothing sent ahead can then end
    // up beside a frame of another place. A camera counting anew is
    // realigned by the pairing when its frame is there.
    if (fill.run != run_ || fill.renumbered ||
        pairing_.belt_place_of(FrameCamera::spectral, fill.place) != pairing_.next_place()) {
        ring.end_watch(fill);
        return false;
    }
    stream_ = Stream{true, fill, pairing_.next_place(), 0};
    streaming_ = true;
    map_given_ = false;
    dropped_before_ = ring.dropped_count() + rgb_frames->dropped_count();
    const size_t piece = spectral_frames->frame_bytes() / frame_lines * stream_piece_lines;
    for (;;) {
        if (stop_ || link_.check_lost()) {
            end_stream();
            return true;
        }
        size_t filled = 0;
        const FrameRing::FillState state = ring.fill_state(fill, filled);
        if (state == FrameRing::FillState::given_up || stream_spent()) {
            give_up_stream();
            return true;
        }
        if (filled > stream_.sent) {
            // Lines told final are never written again in this fill, and
            // the slot stays held until the classifier has answered the
            // pair they go with, so the pipe may take the pages by reference.
            stream_blocked_ = true;
            const IoResult r = splice_fully(link_.img_fd(), fill.data + stream_.sent, filled - stream_.sent, abort_,
                                            no_timeout, waiting_);
            stream_blocked_ = false;
            if (r != IoResult::done) {
                end_stream();
                if (!stop_)
                    link_.lose("a frame could not be written");
                connected_ = link_.ready();
                return true;
            }
            stream_.sent = filled;
            continue;
        }
        if (state == FrameRing::FillState::published)
            return true;   // whole in the pipe: the pairing takes it next
        ring.wait_fill(fill, stream_.sent + piece, frame_wait_ms);
        // Meanwhile the pairing may decide the place: its zero map, or the
        // pair once the frame is published.
        for (PairDecision d = decide(); d.kind != PairDecision::wait; d = decide()) {
            act_on(d, false);
            if (!stream_.active)
                return true;
        }
    }
}

bool SendThread::stream_is_of(const PublishedFrame& spectral, int64_t place) const
{
    return stream_.active && place == stream_.place && !spectral.dropped() && spectral.slot == stream_.fill.slot &&
           spectral.fill == stream_.fill.serial && spectral.run == stream_.fill.run;
}

bool SendThread::stream_spent() const
{
    return stream_.fill.run != run_ || pairing_.next_place() != stream_.place;
}

void SendThread::end_stream()
{
    if (stream_.active)
        spectral_frames->ring().end_watch(stream_.fill);
    stream_ = Stream{};
    streaming_ = false;
}

void SendThread::give_up_stream()
{
    // The classifier has part of a frame whose place gets no answer from
    // it: the pair is finished with zeros so the pipes stay in step, and
    // its answer is read and dropped. The place has its map from the
    // pairing, at once.
    if (!link_.ready()) {
        end_stream();   // what was sent went with the link
        return;
    }
    const size_t rest = spectral_frames->frame_bytes() - stream_.sent;
    const int64_t place = stream_.place;
    // The slot stays held until the answer is read: the pipe may still
    // hold its pages.
    const FillWatch held = stream_.fill;
    stream_ = Stream{};
    streaming_ = false;
    ++streams_given_up_;
    in_flight_ = true;
    in_flight_place_ = place;
    in_flight_spectral_ = PublishedFrame();
    in_flight_rgb_ = PublishedFrame();
    answer_dropped_ = true;
    answer_untrusted_ = false;
    // A stream held too long keeps its places served while busy.
    IoResult sent = write_zeros(link_.img_fd(), rest, abort_, no_timeout, waiting_);
    if (sent == IoResult::done)
        sent = write_zeros(link_.rgb_fd(), rgb_frame_bytes, abort_, no_timeout, waiting_);
    uint8_t* map = nullptr;
    bool answered = false;
    if (sent == IoResult::done)
        answered = read_masks(map);
    else if (!stop_)
        link_.lose("a frame could not be written");
    spectral_frames->ring().end_watch(held);
    in_flight_ = false;
    answer_dropped_ = false;
    if (answered) {
        ++pairs_discarded_;
        if (map_given_)
            ++pairs_answered_late_;
    }
    map_given_ = false;
    connected_ = link_.ready();
}

void SendThread::serve_places_up_to(int64_t place)
{
    while (pairing_.next_place() <= place) {
        const PairDecision d = decide();
        if (d.kind == PairDecision::wait)
            break;
        act_on(d, true);
    }
}

void SendThread::exchange_pair(const PublishedFrame& spectral, const PublishedFrame& rgb, int64_t place)
{
    if (stream_.active && !stream_is_of(spectral, place))
        give_up_stream();
    if (!link_.ready()) {
        end_stream();
        emit_zero_map(link_.linked() ? "the classifier has not read its thresholds yet" : "no classifier", spectral,
                      rgb, place);
        return;
    }
    in_flight_ = true;
    in_flight_place_ = place;
    in_flight_spectral_ = spectral;
    in_flight_rgb_ = rgb;
    map_given_ = false;
    answer_untrusted_ = false;
    dropped_before_ = spectral_frames->ring().dropped_count() + rgb_frames->dropped_count();
    budget_.pair_at(place, spectral.tag.last_ns);
    const auto sent_at = std::chrono::steady_clock::now();

    uint8_t* map = nullptr;
    bool answered = false;
    shared_.before_pair(stop_);
    IoResult sent = IoResult::done;
    if (shared_.active()) {
        sent = exchange_shared(spectral, rgb, map, answered);
    } else {
        sent = write_frames(spectral, rgb);
        if (sent == IoResult::done) {
            answered = read_masks(map);
        } else if (!stop_) {
            link_.lose("a frame could not be written");
        }
    }
    in_flight_ = false;
    connected_ = link_.ready();
    if (stop_)
        return;
    if (answered)
        note_answer_time(sent_at);
    if (map_given_) {
        if (answered) {
            ++pairs_answered_late_;
            ++pairs_discarded_;
        }
    } else if (answer_untrusted_) {
        ++pairs_discarded_;
        emit_zero_map("the classifier wrote more than a whole mask", spectral, rgb, place);
    } else if (!answered || !map) {
        emit_zero_map("the classifier went away", spectral, rgb, place);
    } else {
        uint8_t* recvbuf = mask_display_.back();
        uint8_t* recvbuf_rgb = mask_display_rgb_.back();
        builder_.finish_rgb(recvbuf_rgb, map);
        emit_map(map, true, spectral, rgb, place);
        mask_display_.publish();
        mask_display_rgb_.publish();
        {
            const QueuedSignal queued;
            emit send_mask(reinterpret_cast<char*>(recvbuf));
            emit send_mask_rgb(reinterpret_cast<char*>(recvbuf_rgb));
        }
        note_classified();
        // The archive's copy waits until the map is on its way.
        if (save_buf_queue && save_buf_queue->spec_bytes() == spectral_frames->frame_bytes())
            save_buf_queue->enqueue(reinterpret_cast<const float*>(spectral.data),
                                    reinterpret_cast<const char*>(recvbuf));
    }
    // Both frames went whole to the classifier, whatever it made of them;
    // off the map's path.
    if (sent == IoResult::done && save_enabled)
        dump_pair(spectral, rgb);
}

IoResult SendThread::write_frames(const PublishedFrame& spectral, const PublishedFrame& rgb)
{
    // What was streamed of the spectral frame is in its pipe already.
    const size_t from = stream_.active ? stream_.sent : 0;
    end_stream();
    if (from > 0)
        ++frames_streamed_;
    // The slots stay untouched until the masks are back, and the classifier
    // reads both frames whole before it answers, so the pipes may take the
    // slots' pages by reference.
    IoResult sent = splice_fully(link_.img_fd(), spectral.data + from, spectral_frames->frame_bytes() - from, abort_,
                                 no_timeout, waiting_);
    if (sent == IoResult::done)
        sent = splice_fully(link_.rgb_fd(), rgb.data, rgb_frame_bytes, abort_, no_timeout, waiting_);
    return sent;
}

bool SendThread::read_masks(uint8_t*& map)
{
    uint8_t* spectral = mask_display_.back();
    uint8_t* rgb = mask_display_rgb_.back();
    // Both read ends open at once, each with room for a whole mask, so the
    // classifier writes the RGB mask while the spectral one is read.
    int spectral_fd = open_fifo_reader(plant.mask_fifo);
    int rgb_fd = spectral_fd >= 0 ? open_fifo_reader(plant.mask_rgb_fifo) : -1;
    bool answered = false;
    if (spectral_fd < 0 || rgb_fd < 0) {
        link_.lose((spectral_fd < 0 ? plant.mask_fifo : plant.mask_rgb_fifo) + " cannot be opened (" +
                   std::strerror(errno) + ")");
    } else {
        grow_pipe(spectral_fd, mask_bytes);
        grow_pipe(rgb_fd, mask_bytes);
        size_t got_spectral = 0, got_rgb = 0;
        const bool whole_spectral = read_mask(spectral_fd, spectral, "spectral", got_spectral);
        // The spectral half is built while the classifier writes the RGB
        // mask; should the pair's map be given up meanwhile, the half is
        // left unused and the zero maps given in the wait take its slot.
        if (!stop_ && !map_given_ && !answer_dropped_ && got_spectral > 0)
            map = begin_map(spectral);
        // A classifier out of step may still be writing more of the spectral
        // mask while the RGB one is awaited: the wait looks at both.
        whole_mask_fd_ = whole_spectral ? spectral_fd : -1;
        if (!stop_ && !answer_untrusted_)
            read_mask(rgb_fd, rgb, "RGB", got_rgb);
        if (whole_mask_fd_ >= 0)
            check_whole_mask(whole_mask_fd_, "spectral");
        whole_mask_fd_ = -1;
        // Whatever the order in which a dying classifier lets go of its
        // ends: a mask cut short keeps what came, and a pair of which
        // nothing came at all makes no map.
        answered = !stop_ && (got_spectral > 0 || got_rgb > 0);
        if (answered && !map && !map_given_ && !answer_dropped_)
            map = begin_map(spectral);
    }
    if (spectral_fd >= 0)
        ::close(spectral_fd);
    if (rgb_fd >= 0)
        ::close(rgb_fd);
    return answered;
}

bool SendThread::read_mask(int fd, uint8_t* mask, const char* name, size_t& got)
{
    got = 0;
    IoResult r = read_until(fd, mask, mask_bytes, got, abort_, no_timeout, link_.img_fd(), waiting_);
    if (r == IoResult::done) {
        check_whole_mask(fd, name);
        return !answer_untrusted_;
    }
    std::memset(mask + got, 0, mask_bytes - got);
    if (stop_)
        return false;
    if (got > 0)
        console_line(std::string("*** ") + name + " mask cut short: " + std::to_string(got) + " of " +
                     std::to_string(mask_bytes) + " bytes, the rest fires no valve ***");
    return false;
}

void SendThread::check_whole_mask(int fd, const char* name)
{
    // A mask is all the classifier may write: more is a classifier out of
    // step (or a stranger on the pipe), never left for the next pair.
    char extra[4096];
    ssize_t n = ::read(fd, extra, sizeof extra);
    if (n <= 0)
        return;
    size_t dropped = size_t(n);
    while ((n = ::read(fd, extra, sizeof extra)) > 0 && dropped < (size_t(64) << 20))
        dropped += size_t(n);
    link_.lose(std::string("more than a whole ") + name + " mask came (" + std::to_string(dropped) +
               (n < 0 ? " or more" : "") + " bytes too many)");
    answer_untrusted_ = true;
    abort_ = true;
}

uint8_t* SendThread::begin_map(const uint8_t* mask)
{
    uint8_t* map = mask == zeros_.get() ? zero_place_map_.get() : place_map_.get();
    const int padding = file_padding;
    const int used = builder_.begin_spectral(mask, padding, map);
    if (used != padding && !padding_clamp_reported_) {
        console_line("*** padding " + std::to_string(padding) + " reaches beyond the next frame, " +
                     std::to_string(used) + " rows are used ***");
        padding_clamp_reported_ = true;
    }
    return map;
}

void SendThread::emit_map(const uint8_t* map, bool classified, const PublishedFrame& spectral,
                          const PublishedFrame& rgb, int64_t place)
{
    follow_anchor();
    const PublishedFrame none;
    const std::optional<int64_t> start = rgb.tag.start_known ? std::optional<int64_t>(rgb.tag.start) : std::nullopt;
    layer_.lay(map, place, start, [this] { return maps_.get() + size_t(next_map_) * valve_map_bytes; },
               [&](const uint8_t* slot_map, const SlotLayer::Slot& slot) {
                   if (slot.has_place)
                       signal_map(slot_map, classified, spectral, rgb, place, slot, map);
                   else
                       signal_map(slot_map, false, none, none, place, slot, nullptr);
               });
}

void SendThread::signal_map(const uint8_t* map, bool classified, const PublishedFrame& spectral,
                            const PublishedFrame& rgb, int64_t place, const SlotLayer::Slot& slot,
                            const uint8_t* place_map)
{
    if (valve_map_hook)
        valve_map_hook({pairs_handled_.load(), spectral, rgb, classified, map, place, slot.slot, slot.rows_moved,
                        anchor_, place_map});
    // Every map takes a slot, so whoever sends it can tell its run.
    map_runs_[next_map_] = run_;
    map_anchors_[next_map_] = anchor_;
    next_map_ = (next_map_ + 1) % map_slots;
    ++pairs_handled_;
    const QueuedSignal queued;
    emit send_valve_data(const_cast<uint8_t*>(map));
}

void SendThread::emit_zero_map(const std::string& why, const PublishedFrame& spectral, const PublishedFrame& rgb,
                               int64_t place)
{
    // Nothing is marked, but the padding an earlier map owes this frame is
    // still fired here, as in any map.
    uint8_t* map = begin_map(zeros_.get());
    builder_.finish_rgb(zeros_.get(), map);
    {
        std::lock_guard<std::mutex> lock(cause_mutex_);
        last_zero_cause_ = why;
    }
    ++zero_maps_;
    ++unreported_zero_maps_[why];
    in_step_ = 0;
    report_zero_maps();
    emit_map(map, false, spectral, rgb, place);
}

void SendThread::while_waiting()
{
    if (in_wait_hook_)
        return;
    in_wait_hook_ = true;
    if (stop_ || link_.check_lost())
        abort_ = true;
    if (whole_mask_fd_ >= 0)
        check_whole_mask(whole_mask_fd_, "spectral");
    if ((in_flight_ || stream_.active) && spectral_frames && rgb_frames) {
        follow_run();
        const CameraQueue spectral = queue_of(spectral_frames->ring());
        const CameraQueue rgb = queue_of(*rgb_frames);
        const int64_t held = in_flight_ ? in_flight_place_ : stream_.place;
        const bool too_many = !map_given_ && pairing_.places_beyond(held, spectral, rgb) > late_after_pairs;
        if (!slow_ &&
            (too_many || spectral_frames->ring().dropped_count() + rgb_frames->dropped_count() > dropped_before_)) {
            slow_ = true;
            console_line("*** classifier slow: frames wait for its answer; pairs it cannot take in time fire no valve ***");
        }
        if (too_many) {
            // Its answer is still read when it comes, but the belt has moved
            // on. A place streamed or given up has its map as the pairing
            // decides it, like those after it.
            map_given_ = true;
            if (in_flight_ && !answer_dropped_)
                emit_zero_map("the classifier is behind", in_flight_spectral_, in_flight_rgb_, in_flight_place_);
        }
        if (map_given_)
            serve_places_while_busy();
        else if (in_flight_ && answer_dropped_)
            serve_places_up_to(in_flight_place_);
    }
    in_wait_hook_ = false;
}

void SendThread::serve_places_while_busy()
{
    for (PairDecision d = decide(); d.kind != PairDecision::wait; d = decide())
        act_on(d, true);
}

void SendThread::note_classified()
{
    // Back with the belt: a few pairs in a row classified as they came.
    const int waiting = std::min(spectral_frames->ring().waiting_count(), rgb_frames->waiting_count());
    in_step_ = waiting <= 1 ? in_step_ + 1 : 0;
    const bool caught_up = slow_ && in_step_ >= caught_up_pairs;
    // What was held back is told before the news that it is over.
    report_zero_maps(caught_up);
    if (caught_up) {
        slow_ = false;
        console_line(">>> classifier caught up: frame pairs are classified again >>>");
    }
}

void SendThread::note_answer_time(std::chrono::steady_clock::time_point sent_at)
{
    budget_.answered(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent_at)
                         .count());
    const bool over = budget_.over();
    if (over == over_budget_)
        return;
    over_budget_ = over;
    char line[200];
    if (over)
        std::snprintf(line, sizeof line,
                      "*** classifier's model over its time budget: %.0f ms a pair, the belt brings one every %.0f ms; "
                      "pairs it cannot take in time fire no valve ***",
                      budget_.answer_ms(), budget_.budget_ms());
    else
        std::snprintf(line, sizeof line,
                      ">>> classifier's model within its time budget again: %.0f ms a pair of %.0f ms >>>",
                      budget_.answer_ms(), budget_.budget_ms());
    console_line(line);
}

void SendThread::report_zero_maps(bool at_once)
{
    if (unreported_zero_maps_.empty() && unreported_late_frames_.empty())
        return;
    auto now = std::chrono::steady_clock::now();
    if (!at_once && now - last_zero_report_ < std::chrono::seconds(1))
        return;
    for (const auto& [why, count] : unreported_zero_maps_)
        console_line("*** " + std::to_string(count) + " frame pair(s) not classified (" + why +
                     "): no valve fired for them ***");
    unreported_zero_maps_.clear();
    for (const auto& [camera, count] : unreported_late_frames_)
        console_line("*** " + std::to_string(count) + " " + camera +
                     " frame(s) came after their place had its map, and were let go ***");
    unreported_late_frames_.clear();
    last_zero_report_ = now;
}

void SendThread::dump_pair(const PublishedFrame& spectral, const PublishedFrame& rgb)
{
    if (!QDir().mkpath("./saved_img")) {
        if (!dump_failure_reported_)
            console_line("*** ./saved_img cannot be created; frames are not dumped ***");
        dump_failure_reported_ = true;
        return;
    }
    const std::string n = std::to_string(file_index_);
    std::string failed = write_plain_file("./saved_img/spec" + n, spectral.data, spectral_frames->frame_bytes());
    if (failed.empty())
        failed = write_plain_file("./saved_img/rgb" + n, rgb.data, rgb_frame_bytes);
    if (!failed.empty()) {
        if (!dump_failure_reported_)
            console_line(std::string("*** dump ./saved_img/spec") + n + " failed (" + failed +
                         "); frames are not dumped ***");
        dump_failure_reported_ = true;
        return;
    }
    dump_failure_reported_ = false;
    ++file_index_;
    console_line("save img success!");
}

void SendThread::poll_link()
{
    abort_ = false;
    link_.poll();
    // What was streamed went with a lost link.
    if (stream_.active && !link_.ready())
        end_stream();
    // The request for shared frames is answered on the frame pipe: never
    // into a frame streamed.
    if (spectral_frames && rgb_frames && !stream_.active)
        shared_.poll(link_.linked(), link_.ready(), link_.links_made(), link_.img_fd(),
                     spectral_frames->ring().shared_area(), rgb_frames->shared_area(), stop_);
    if (link_.ready() && !stream_.active)
        link_.write_pending_thresholds();   // only between two pairs
    connected_ = link_.ready();
}

void SendThread::run()
{
    ignore_sigpipe();
    ask_short_slice("classifier exchange");
    if (!create_pipes())
        return;
    builder_.reset_carries();
    while (!stop_) {
        poll_link();
        if (!spectral_frames || !rgb_frames) {
            msleep(frame_wait_ms);
            continue;
        }
        while (!stop_ && step())
            poll_link();
        report_zero_maps();
    }
    if (spectral_frames)
        end_stream();
}
