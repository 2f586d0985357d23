#pragma once
// The test's side of a simulator's link: blocking Qt socket calls on the
// test thread, each with a time-out.

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <vector>

// Exactly n bytes, or fewer if they did not come within timeout_ms.
inline QByteArray read_exactly(QTcpSocket& socket, int n, int timeout_ms = 5000)
{
    QByteArray bytes;
    QElapsedTimer clock;
    clock.start();
    while (bytes.size() < n && clock.elapsed() < timeout_ms) {
        if (socket.bytesAvailable() == 0)
            socket.waitForReadyRead(int(std::max<qint64>(1, timeout_ms - clock.elapsed())));
        bytes += socket.read(n - bytes.size());
    }
    return bytes;
}

// The next connection, or nullptr after timeout_ms. The server owns it.
inline QTcpSocket* accept_one(QTcpServer& server, int timeout_ms = 5000)
{
    if (!server.hasPendingConnections() && !server.waitForNewConnection(timeout_ms))
        return nullptr;
    return server.nextPendingConnection();
}

// Writes and waits until the system has taken the bytes.
inline bool write_through(QTcpSocket& socket, const QByteArray& bytes, int timeout_ms = 5000)
{
    if (socket.write(bytes) != bytes.size())
        return false;
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesToWrite() > 0 && clock.elapsed() < timeout_ms)
        socket.waitForBytesWritten(50);
    return socket.bytesToWrite() == 0;
}

template <class Event>
bool times_never_go_back(const std::vector<Event>& events)
{
    for (size_t i = 1; i < events.size(); ++i)
        if (events[i].time_ns < events[i - 1].time_ns)
            return false;
    return !events.empty() && events.front().time_ns > 0;
}
