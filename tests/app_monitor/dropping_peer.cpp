/*
 * Builds a loopback port on which new connection attempts hang, by filling the queue of a listener
 * that accepts nothing at first. start() binds to a port chosen by the kernel and connects through
 * try_connect until an attempt stays unanswered; the sockets that got through stay open as fillers
 * and keep the queue full. nothing_received() accepts what is queued and so makes room again,
 * which is why it belongs after the attempts under test. The destructor closes every descriptor
 * still held.
 */
#include "monitor_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr int max_fillers = 16;
// A loopback connect completes in microseconds; one that takes this long is
// hanging.
static constexpr int hang_ms = 300;

static sockaddr_in loopback_address(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// 1 connected, 0 still connecting after hang_ms, -1 failed.
static int try_connect(uint16_t port, int* fd_out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, hang_ms);
    if (ready == 0) {
        ::close(fd);
        return 0;
    }
    // poll reports the socket writable after a failed connect too, so only SO_ERROR tells a
    // connection from a refusal.
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    *fd_out = fd;
    return 1;
}

DroppingPeer::~DroppingPeer()
{
    for (int fd : fillers)
        ::close(fd);
    for (int fd : accepted)
        ::close(fd);
    if (listen_fd >= 0)
        ::close(listen_fd);
}

bool DroppingPeer::start(QString* why)
{
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listen_fd, 0) != 0
        || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        *why = QString("listen: ") + std::strerror(errno);
        return false;
    }
    bound_port = ntohs(address.sin_port);
    for (int i = 0; i < max_fillers; ++i) {
        int fd = -1;
        const int result = try_connect(bound_port, &fd);
        // Here the hang is the success. If two attempts connect and the third is silent for 300
        // ms, start returns true with two fillers held.
        if (result == 0)
            return true;
        if (result < 0) {
            *why = "a filler connection failed instead of hanging";
            return false;
        }
        fillers.push_back(fd);
    }
    *why = QString("the queue took %1 connections and never hung").arg(max_fillers);
    return false;
}

bool DroppingPeer::nothing_received()
{
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        accepted.push_back(fd);
    }
    for (int fd : accepted) {
        char byte;
        // A quiet open connection gives -1; 1 means a byte arrived and 0 that the other side
        // closed.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0)
            return false;   // a byte, or a peer that came and went
    }
    return true;
}
