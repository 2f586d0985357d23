#include "send_thread.h"

#include "send_thread_parts.h"
#include "settings/plant.h"
#include "spectral_frames.h"
#include "threads/console.h"
#include "threads/thread_slice.h"

std::function<void(const ValveMapOrigin&)> valve_map_hook;
std::function<void(bool)> valve_map_taken_hook;

using namespace send_thread_parts;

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
        // Busy with a frame streamed and given up (its camera lost its
        // partner) is not the classifier falling behind.
        if (classifier_busy && answer_dropped_)
            emit_zero_map(cause_finishing_given_up, s, r, d.place);
        else if (classifier_busy || s.dropped() || r.dropped())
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

void SendThread::serve_places_up_to(int64_t place)
{
    while (pairing_.next_place() <= place) {
        const PairDecision d = decide();
        if (d.kind == PairDecision::wait)
            break;
        act_on(d, true);
    }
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
