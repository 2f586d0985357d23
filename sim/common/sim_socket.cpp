/*
 * Opens TCP sockets on loopback addresses only, moves bytes through them, and turns times and
 * bytes into text. Listening and connecting both pass the host through loopback_address before a
 * socket is made. The descriptors handed out are non-blocking and belong to the caller, which is
 * why write_all waits with poll when the socket is full and read_available has a separate result
 * for "nothing yet". Opening functions return -1 on failure, with the reason in error if it is
 * given.
 */
#include "sim_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const char* sim_result_text(int result)
{
    switch (result) {
    case sim_ok: return "ok";
    case sim_not_connected: return "failed: not connected";
    case sim_write_failed: return "failed: write failed";
    case sim_timed_out: return "failed: timed out";
    case sim_stopped: return "failed: stopped";
    default: return "failed: unknown";
    }
}

int64_t monotonic_ns()
{
    timespec ts;
    // This clock does not jump when the wall time is set, so deadlines built on it hold.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string format_seconds(int64_t ns)
{
    char text[32];
    // Cuts to whole microseconds without rounding: 1234567890 ns gives "1.234567". The padding
    // keeps leading zeros, so 5000 ns gives "0.000005".
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>((ns % 1000000000) / 1000));
    return text;
}

// Fills storage with the loopback address of host; false if host is anything else.
static bool loopback_address(const std::string& host, uint16_t port, sockaddr_storage* storage, socklen_t* size)
{
    std::memset(storage, 0, sizeof *storage);
    // inet_pton reads numeric addresses only, so this one name is translated by hand; other names
    // fail both parses and are refused without a lookup.
    const std::string name = host == "localhost" ? "127.0.0.1" : host;
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
            return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *size = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *size = sizeof *v6;
        return true;
    }
    return false;
}

bool is_loopback_host(const std::string& host)
{
    sockaddr_storage storage;
    socklen_t size;
    // The port plays no part in the verdict, so 0 will do.
    return loopback_address(host, 0, &storage, &size);
}

static std::string describe(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Lets a caller report, clean up and return -1 in one statement. The text is built before the
// call, so closing fd here cannot change the errno it describes.
static int fail(int fd, std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    if (fd >= 0)
        close(fd);
    return -1;
}

int loopback_listen(const std::string& host, uint16_t port, uint16_t* bound_port, std::string* error)
{
    sockaddr_storage address;
    socklen_t size;
    if (!loopback_address(host, port, &address, &size))
        return fail(-1, error, "not a loopback address: " + host);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(-1, error, describe("socket"));
    const int on = 1;
    // Lets a restarted program bind its port again while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0)
        return fail(fd, error, describe("bind"));
    if (listen(fd, 8) != 0)
        return fail(fd, error, describe("listen"));
    sockaddr_storage bound;
    socklen_t bound_size = sizeof bound;
    // With port 0 the kernel picks a free port, so the real one has to be read back from the
    // socket.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0)
        return fail(fd, error, describe("getsockname"));
    if (bound_port)
        *bound_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return fd;
}

int loopback_connect(const std::string& host, uint16_t port, int receive_buffer_bytes, std::string* error)
{
    sockaddr_storage address;
    socklen_t size;
    if (!loopback_address(host, port, &address, &size))
        return fail(-1, error, "not a loopback address: " + host);
    // Blocking connect: on loopback it is answered at once.
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(-1, error, describe("socket"));
    // Must be set before connect, since the window scaling that depends on it is agreed in the
    // handshake.
    if (receive_buffer_bytes > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0)
        return fail(fd, error, describe("connect"));
    // Switched only now: on a non-blocking socket connect could return with EINPROGRESS, which
    // would be taken for a failure above.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        return fail(fd, error, describe("fcntl"));
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int accept_connection(int listen_fd, std::string* error)
{
    // On Linux an accepted socket does not inherit the listener's flags, so they are given again.
    // If no connection is waiting, this fails with EAGAIN and the function returns -1.
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return fail(-1, error, describe("accept"));
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int write_all(int fd, const char* data, size_t size, int timeout_ms, size_t* written)
{
    // One deadline for the whole transfer: a receiver that takes a few bytes at a time does not
    // extend it.
    const int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    size_t done = 0;
    int result = sim_ok;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, sim_write_failed here,
        // instead of a SIGPIPE that would end the process. Sending comes before the clock is
        // checked, so even a zero time-out sends what fits.
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result = sim_write_failed;
            break;
        }
        // Rounded down, so with less than a millisecond left the write counts as timed out.
        const int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        if (left_ms <= 0) {
            result = sim_timed_out;
            break;
        }
        pollfd p = {fd, POLLOUT, 0};
        // The result can be ignored: the next send shows whether there is room or an error, and
        // the deadline ends the loop otherwise.
        poll(&p, 1, int(left_ms));
    }
    if (written)
        *written = done;
    // A failed write may have sent part of the data; written tells how much.
    return result;
}

// Returns after the first successful read, so more data may still be waiting. A positive result is
// the number of bytes appended, 0 means the peer closed its side, -2 nothing to read now and -1 an
// error. max_bytes must be above 0, as an empty read would look like a close.
int read_available(int fd, QByteArray* out, std::string* error, int64_t max_bytes)
{
    char chunk[read_chunk_bytes];
    const size_t want = size_t(std::min<int64_t>(max_bytes, sizeof chunk));
    for (;;) {
        const ssize_t n = recv(fd, chunk, want, 0);
        if (n > 0) {
            out->append(chunk, int(n));
            return int(n);
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -2;
        if (error)
            *error = describe("recv");
        return -1;
    }
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string& text, QByteArray* out)
{
    QByteArray bytes;
    // The first digit of a byte waits here, -1 meaning none. Blanks do not reset it, so "4 1" and
    // "41" both give 0x41.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t')
            continue;
        const int v = hex_value(c);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            bytes.append(char(high << 4 | v));
            high = -1;
        }
    }
    // A digit left over means an odd count, which is refused. out is assigned only after this
    // check, so it keeps its old content on failure.
    if (high >= 0)
        return false;
    *out = bytes;
    return true;
}

std::string to_hex(const QByteArray& bytes, int max_bytes)
{
    // Bytes 01 02 03 with a maximum of 2 become "0102...", the dots showing that something was
    // cut.
    const int shown = bytes.size() < max_bytes ? bytes.size() : max_bytes;
    std::string text = bytes.left(shown).toHex().toStdString();
    if (shown < bytes.size())
        text += "...";
    return text;
}
