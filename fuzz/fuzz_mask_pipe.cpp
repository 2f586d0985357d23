// The exchange's mask read against a hostile writer of the mask pipe: any
// bytes, in any pieces, short of a mask, a whole one, or more, the writer
// closing or staying, the classifier's frame pipe let go or not. A real pipe
// pair; the reader does what the exchange does with a mask: read_until for
// the mask, and after a whole one one more read that finds any byte beyond.
// Properties, from what was written and nothing else:
// - never more than the mask is taken into it, and what is taken is the
//   writer's first bytes, in order;
// - a whole mask is `done`; a short one ends `peer_gone` when the writer
//   closed or the classifier let go of its frame pipe, `timed_out` when the
//   writer just stays (the exchange then waits on, giving zero maps);
// - bytes beyond a whole mask are always seen, never left for the next pair;
// - a stop ends the read at once, with nothing invented.
// Input: byte 0 the mask size (1 to 4096 bytes), byte 1 flags (writer
// closes, frame pipe let go, stop), then pieces: a length byte and its bytes.

#include "fuzz_check.h"
#include "pipeline/fifo_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        if (r >= 0)
            ::close(r);
        if (w >= 0)
            ::close(w);
    }
    void close_writer()
    {
        ::close(w);
        w = -1;
    }
    void close_reader()
    {
        ::close(r);
        r = -1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    ignore_sigpipe();
    const size_t mask_size = 1 + (size_t(data[0]) * 4096) / 256 + data[0] % 16;
    const bool writer_closes = data[1] & 1;
    const bool frames_let_go = data[1] & 2;
    const bool stopped = data[1] & 4;

    Pipe mask;
    Pipe frames;   // our write end to the classifier: its reader is the classifier
    FUZZ_CHECK(mask.r >= 0 && frames.r >= 0, "no pipe");
    std::string written;
    for (size_t at = 2; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        written.append(reinterpret_cast<const char*>(data) + at + 1, n);
        at += 1 + n;
    }
    written.resize(std::min<size_t>(written.size(), 60000));
    // Less than the pipe holds: the whole writer's work is in before the read.
    FUZZ_CHECK(::write(mask.w, written.data(), written.size()) == ssize_t(written.size()) || written.empty(),
               "the pipe did not take the pieces");
    if (writer_closes)
        mask.close_writer();
    if (frames_let_go)
        frames.close_reader();

    std::atomic<bool> stop{stopped};
    std::vector<uint8_t> into(mask_size + 16, 0xA5);
    size_t got = 0;
    int hooks = 0;
    const IoResult r = read_until(mask.r, into.data(), mask_size, got, stop, 1, frames.w, [&] { ++hooks; });

    const size_t expected_got = std::min(written.size(), mask_size);
    FUZZ_CHECK(got <= mask_size, "more than a mask taken into it");
    for (size_t i = mask_size; i < into.size(); ++i)
        FUZZ_CHECK(into[i] == 0xA5, "a byte written beyond the mask");
    FUZZ_CHECK(std::memcmp(into.data(), written.data(), got) == 0, "bytes taken that the writer did not write");
    if (stopped && written.size() < mask_size) {
        FUZZ_CHECK(r == IoResult::stopped, "a stop not heeded");
        FUZZ_CHECK(got == written.size(), "a stopped read lost bytes");
        return 0;
    }
    FUZZ_CHECK(got == expected_got, "bytes that were there not taken");
    if (written.size() >= mask_size) {
        FUZZ_CHECK(r == IoResult::done, "a whole mask not done");
        // The exchange's look beyond a whole mask.
        char extra[4096];
        size_t beyond = 0;
        ssize_t n;
        while ((n = ::read(mask.r, extra, sizeof extra)) > 0)
            beyond += size_t(n);
        FUZZ_CHECK(beyond == written.size() - mask_size, "bytes beyond the mask missed or invented");
        return 0;
    }
    if (writer_closes)
        FUZZ_CHECK(r == IoResult::peer_gone, "a writer that closed short not seen gone");
    else if (frames_let_go)
        FUZZ_CHECK(r == IoResult::peer_gone, "a classifier that let go of its frame pipe not seen gone");
    else
        FUZZ_CHECK(r == IoResult::timed_out, "a short mask from a writer that stays not timed out");
    FUZZ_CHECK(hooks <= 1, "the wait's hook called more than the wait lasted");
    return 0;
}
