#pragma once
// The monitor computer, simulated: a TCP server on loopback, run on its own
// thread with plain sockets. It accepts the system, records every message
// with a CLOCK_MONOTONIC time stamp, and on request sends commands (single
// digits, runs of digits, framed or arbitrary bytes, floods) or drops the
// link. Every connection is kept open and read until it closes; sends go to
// the newest one.

#include "event_log.h"
#include "links/monitor_messages.h"
#include "request_queue.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct MonitorSimEvent {
    enum Kind { Connected, Disconnected, Message, LampTime, Garbage, Sent, Problem };
    Kind kind = Message;
    int64_t time_ns = 0;
    int connection = 0;     // 1 for the first connection accepted, then 2, ...
    char code = 0;          // Message: the ASCII digit
    uint32_t seconds = 0;   // LampTime
    QByteArray bytes;       // Message, LampTime, Garbage: as received; Sent: as written
    std::string text;       // Disconnected, Problem: why
};

struct MonitorSimConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;              // 0: a free port, see MonitorSim::port()
    int write_timeout_ms = 2000;    // per request, for a system that does not read
    // Called on the simulator's thread for every event, before it is logged.
    std::function<void(const MonitorSimEvent&)> on_event;
};

class MonitorSim {
public:
    explicit MonitorSim(MonitorSimConfig config);
    ~MonitorSim();
    MonitorSim(const MonitorSim&) = delete;
    MonitorSim& operator=(const MonitorSim&) = delete;

    // Listens, then starts the thread. sim_ok, or sim_bad_request with *error.
    int start(std::string* error = nullptr);
    uint16_t port() const { return bound_port; }
    void stop();

    // Requests, carried out on the simulator's thread; sim_ok or a negative
    // sim_ result, waiting at most timeout_ms.
    // One write of the bytes to the newest connection. Every '3' in them
    // lets the decoder take one six-byte lamp answer.
    int send(const QByteArray& bytes, int timeout_ms = 5000);
    int send_command(char digit, int timeout_ms = 5000) { return send(QByteArray(1, digit), timeout_ms); }
    // writes separate writes of the bytes, back to back.
    int flood(const QByteArray& bytes, int writes, int timeout_ms = 10000);
    // Closes every open connection; the server keeps listening.
    int drop(int timeout_ms = 5000);

    int open_connections() const { return open_now.load(); }

    std::vector<MonitorSimEvent> events() const { return log.all(); }
    std::vector<MonitorSimEvent> of_kind(MonitorSimEvent::Kind kind) const { return log.of_kind(kind); }
    // Messages and lamp times, in arrival order.
    std::vector<MonitorSimEvent> messages() const;
    int count(MonitorSimEvent::Kind kind) const { return log.count(kind); }
    bool wait_for(MonitorSimEvent::Kind kind, int n, int timeout_ms) const { return log.wait_for(kind, n, timeout_ms); }
    bool wait_for_connections(int n, int timeout_ms) const { return wait_for(MonitorSimEvent::Connected, n, timeout_ms); }

private:
    struct Link {
        int fd;
        int number;
        MonitorMessageDecoder decoder;
    };

    void run();
    void accept_links();
    // False once the link has closed.
    bool read_link(Link& link);
    void close_link(Link& link, const std::string& why);
    int write_newest(const QByteArray& bytes);
    void record(MonitorSimEvent event);

    MonitorSimConfig config;
    EventLog<MonitorSimEvent> log;
    RequestQueue requests;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> open_now{0};
    int listen_fd = -1;
    uint16_t bound_port = 0;

    // Owned by the simulator's thread.
    std::vector<Link> links;
    int accepted = 0;
};
