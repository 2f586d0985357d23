#include "fifo_io.h"

#include "deadline.h"

#include "threads/console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Also the longest a poll can delay noticing stop.
constexpr int poll_period_ms = 20;

}  // namespace

constexpr mode_t fifo_mode = 0660;

std::string fifo_refusal_line(const std::string& path, FifoCheck check, unsigned owner)
{
    if (check == FifoCheck::foreign_owner)
        return "*** " + path + " belongs to user " + std::to_string(owner) +
               ", not to this program's user or root, and is not used: remove it (rm " + path +
               ") and the program makes it anew ***";
    if (check == FifoCheck::open_to_others)
        return "*** " + path + " may be written by every user and is not used: chmod o-w " + path +
               " (or remove it, and the program makes it anew) ***";
    return "";
}

FifoCheck ensure_fifo(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode))
            return FifoCheck::not_a_fifo;
        FifoCheck refused = FifoCheck::ok;
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            refused = FifoCheck::foreign_owner;
        else if (st.st_mode & S_IWOTH)
            refused = FifoCheck::open_to_others;
        if (refused != FifoCheck::ok)
            console_line(fifo_refusal_line(path, refused, unsigned(st.st_uid)));
        return refused;
    }
    if (errno != ENOENT)
        return FifoCheck::failed;
    if (::mkfifo(path.c_str(), fifo_mode) != 0)
        return FifoCheck::failed;
    // The umask may have taken the group's write; the pipe is ours and
    // nobody else can put another file at its name in a sticky /tmp.
    if (::chmod(path.c_str(), fifo_mode) != 0)
        return FifoCheck::failed;
    return FifoCheck::created;
}

int try_open_fifo_writer(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

int open_fifo_reader(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

size_t discard_left_bytes(const std::string& path)
{
    int fd = open_fifo_reader(path);
    if (fd < 0)
        return 0;
    // Bounded: no writer can add to it meanwhile, but a stranger might.
    char sink[16384];
    size_t dropped = 0;
    while (dropped < (size_t(64) << 20)) {
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        dropped += size_t(n);
    }
    ::close(fd);
    return dropped;
}

// Pushes bytes with `push` (write or vmsplice) until all are taken, waiting
// for room in the pipe between attempts.
template <typename Push>
static IoResult push_fully(int fd, const char* p, size_t size, const std::atomic<bool>& stop, int timeout_ms,
                           const WaitHook& waiting, Push push)
{
    // One deadline covers the whole call. With a timeout of 0, the first attempt that moves
    // nothing ends it.
    const Deadline deadline(timeout_ms);
    while (size > 0) {
        ssize_t n = push(p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EPIPE)
            return IoResult::peer_gone;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return IoResult::failed;
        if (stop)
            return IoResult::stopped;
        if (deadline.passed())
            return IoResult::timed_out;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, poll_period_ms);
        // On a pipe's write end POLLERR means that no reader is left.
        if (pfd.revents & POLLERR)
            return IoResult::peer_gone;
        if (waiting && !(pfd.revents & POLLOUT))
            waiting();
    }
    return IoResult::done;
}

IoResult write_fully(int fd, const void* data, size_t size, const std::atomic<bool>& stop, int timeout_ms,
                     const WaitHook& waiting)
{
    return push_fully(fd, static_cast<const char*>(data), size, stop, timeout_ms, waiting,
                      [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

// One attempt that never waits; a copy where the descriptor takes no pages.
static ssize_t splice_some(int fd, const void* data, size_t size)
{
    iovec piece{const_cast<void*>(data), size};
    ssize_t taken = ::vmsplice(fd, &piece, 1, SPLICE_F_NONBLOCK);
    // Other errors, EAGAIN among them, go back to push_fully, which decides whether to wait.
    if (taken < 0 && (errno == EINVAL || errno == ENOSYS))
        return ::write(fd, data, size);
    return taken;
}

IoResult splice_fully(int fd, const void* data, size_t size, const std::atomic<bool>& stop, int timeout_ms,
                      const WaitHook& waiting)
{
    return push_fully(fd, static_cast<const char*>(data), size, stop, timeout_ms, waiting,
                      [fd](const char* p, size_t n) { return splice_some(fd, p, n); });
}

IoResult write_zeros(int fd, size_t size, const std::atomic<bool>& stop, int timeout_ms, const WaitHook& waiting)
{
    static const char zeros[65536] = {};
    while (size > 0) {
        const size_t n = std::min(size, sizeof zeros);
        // The timeout starts anew for each piece: 150000 bytes go as 65536, 65536 and 18928, each
        // with its own deadline.
        IoResult r = write_fully(fd, zeros, n, stop, timeout_ms, waiting);
        if (r != IoResult::done)
            return r;
        size -= n;
    }
    return IoResult::done;
}

IoResult read_until(int fd, void* data, size_t size, size_t& got, const std::atomic<bool>& stop, int timeout_ms,
                    int watch_fd, const WaitHook& waiting)
{
    char* p = static_cast<char*>(data);
    got = 0;
    const Deadline deadline(timeout_ms);
    bool hung_up = false;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            hung_up = false;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return IoResult::failed;
        // A read of 0 also means "no writer yet": only a hang-up after the
        // writer came counts as the end, and only once a read after it finds
        // no writer. Poll may report one for a moment while the writer's open
        // is half done; the read sees the pipe as it is.
        if (n == 0 && hung_up)
            return IoResult::peer_gone;
        hung_up = false;
        if (stop)
            return IoResult::stopped;
        if (deadline.passed())
            return IoResult::timed_out;
        pollfd pfds[2] = {{fd, POLLIN, 0}, {watch_fd, 0, 0}};
        ::poll(pfds, watch_fd >= 0 ? 2 : 1, poll_period_ms);
        const bool readable = pfds[0].revents & POLLIN;
        if ((pfds[0].revents & (POLLERR | POLLNVAL)) && !readable)
            return IoResult::failed;
        if ((pfds[0].revents & POLLHUP) && !readable) {
            hung_up = true;
            continue;
        }
        if (watch_fd >= 0 && (pfds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) && !readable)
            return IoResult::peer_gone;
        if (waiting && !readable)
            waiting();
    }
    return IoResult::done;
}

// A request for 1048576 is halved at most down to 65536, five tries in all; smaller requests
// change nothing.
void grow_pipe(int fd, int bytes)
{
    // Falls back silently to the default size where the limit is lower.
    while (bytes >= 65536 && ::fcntl(fd, F_SETPIPE_SZ, bytes) < 0)
        bytes /= 2;
}

void ignore_sigpipe()
{
    // The setting holds for the whole process, every thread included.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}
