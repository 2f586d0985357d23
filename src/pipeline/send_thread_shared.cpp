// The exchange of one pair through shared memory: the pair's notice on the
// spectral frame pipe, the classifier's note on the spectral mask pipe once
// both masks are in its mask file. Only a note naming this very pair lets the
// masks be read; anything else makes no map and ends the link, said once.

#include "threads/console.h"
#include "fifo_io.h"
#include "frame_handoff.h"
#include "settings/plant.h"
#include "send_thread.h"
#include "spectral_frames.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <unistd.h>

IoResult SendThread::exchange_shared(const PublishedFrame& spectral, const PublishedFrame& rgb, uint8_t*& map,
                                     bool& answered)
{
    const uint64_t seq = shared_.next_seq();
    std::string why;
    const std::string notice =
        shared_.pair_notice(seq, spectral.data, spectral_frames->frame_bytes(), rgb.data, rgb_frame_bytes, why);
    if (notice.empty()) {
        link_.lose(why);
        return IoResult::failed;
    }
    IoResult sent = write_fully(link_.img_fd(), notice.data(), notice.size(), abort_, -1, waiting_);
    if (sent != IoResult::done) {
        if (!stop_)
            link_.lose("a pair notice could not be written");
        return sent;
    }
    int fd = open_fifo_reader(plant.mask_fifo);
    if (fd < 0) {
        link_.lose(plant.mask_fifo + " cannot be opened (" + std::strerror(errno) + ")");
        return sent;
    }
    // A note and the end of the classifier's write: one byte more than the
    // longest note tells one that is not.
    char note[shared_note_max + 1];
    size_t got = 0;
    const IoResult r = read_until(fd, note, sizeof note, got, abort_, -1, link_.img_fd(), waiting_);
    if (r == IoResult::done) {
        // More than a note: what a writer out of step still writes is
        // taken here, never left for the next reader of the pipe.
        char sink[65536];
        size_t dropped = 0;
        pollfd pfd{fd, POLLIN, 0};
        while (dropped < (size_t(64) << 20) && ::poll(&pfd, 1, 50) > 0) {
            const ssize_t n = ::read(fd, sink, sizeof sink);
            if (n <= 0 && !(n < 0 && errno == EAGAIN))
                break;   // its end closed: all of it is taken
            dropped += size_t(std::max<ssize_t>(n, 0));
        }
    }
    ::close(fd);
    if (stop_)
        return sent;
    if (got == 0) {
        // Nothing came: the classifier went away, and the link is known
        // lost before the pair's zero map goes out, as when a frame write fails.
        link_.check_lost();
        return sent;
    }
    const auto done = parse_done_note(std::string(note, got));
    if (r == IoResult::done || !done || *done != seq) {
        answer_untrusted_ = true;
        link_.lose(!done ? "its answer on " + plant.mask_fifo + " is not one whole note"
                         : "its note names pair " + std::to_string(*done) + ", not " + std::to_string(seq));
        return sent;
    }
    shared_.answered();
    uint8_t* spectral_mask = mask_display_.back();
    uint8_t* rgb_mask = mask_display_rgb_.back();
    std::memcpy(spectral_mask, shared_.masks(), mask_bytes);
    std::memcpy(rgb_mask, shared_.masks() + mask_bytes, mask_bytes);
    answered = true;
    if (!map_given_)
        map = begin_map(spectral_mask);
    return sent;
}
