// One frame pair through the pipes: the frames written, the masks read and
// judged, the map begun from them; and what the classifier's answers tell.

#include "send_thread.h"

#include "plain_file.h"
#include "save_buf.h"
#include "send_thread_parts.h"
#include "settings/plant.h"
#include "spectral_frames.h"
#include "threads/console.h"
#include "threads/queued_signal_sync.h"

#include <QDir>
#include <cstring>
#include <unistd.h>

using namespace send_thread_parts;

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
