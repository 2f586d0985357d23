// The spectral frame of the place paired next, sent down its pipe while
// the camera fills it; and what becomes of it when that place is decided
// without it.

#include "send_thread.h"

#include "send_thread_parts.h"
#include "spectral_frames.h"

using namespace send_thread_parts;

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
