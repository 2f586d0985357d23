#pragma once
// The lower machine, simulated: a TCP client of the system's server on
// loopback, run on its own thread with plain sockets, so it keeps receiving
// while the program under test blocks its GUI thread. It decodes every frame,
// keeps them in order with CLOCK_MONOTONIC time stamps and, on request, sends
// error bytes, disconnects, reconnects, or stops reading (a stalled peer).

#include "event_log.h"
#include "links/lower_frames.h"
#include "request_queue.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct LowerSimEvent {
    enum Kind { Connected, Disconnected, Frame, Malformed, ErrorSent, Problem };
    Kind kind = Frame;
    int64_t time_ns = 0;
    int connection = 0;     // 1 for the first connection made, then 2, ...
    QByteArray command;     // Frame
    QByteArray payload;     // Frame (a "da" map only if kept); Malformed: the bytes thrown away; ErrorSent: the bytes
    int payload_size = 0;   // Frame: even when the map was not kept
    std::string text;       // Malformed: the reason; Problem: what failed
};

struct LowerSimConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;               // the system's server; must be set
    int receive_buffer_bytes = 0;    // SO_RCVBUF before connecting; 0 = system default
    // A controller that takes its input at a steady pace: at most this many
    // bytes a second, in reads of at most a hundredth of it (and at least
    // 1 KiB); 0 = as fast as the bytes come.
    int64_t read_bytes_per_second = 0;
    bool keep_valve_maps = true;     // false: "da" payloads reach on_event only
    bool reconnect_after_close = true;  // when the system closes the link; never after disconnect()
    int retry_ms = 50;               // between connection attempts
    int write_timeout_ms = 2000;     // for error bytes
    // Called on the simulator's thread for every event, before it is logged.
    std::function<void(const LowerSimEvent&)> on_event;
};

class LowerMachineSim {
public:
    explicit LowerMachineSim(LowerSimConfig config);
    ~LowerMachineSim();
    LowerMachineSim(const LowerMachineSim&) = delete;
    LowerMachineSim& operator=(const LowerMachineSim&) = delete;

    // Starts the thread, which connects (retrying) until stopped.
    // sim_bad_request for a host that is not loopback or port 0.
    int start();
    // Closes the link and joins the thread; safe to call twice.
    void stop();

    // Requests, carried out on the simulator's thread; sim_ok or a negative
    // sim_ result (sim_stopped when not running). Each waits at most timeout_ms.
    int send_error(const QByteArray& bytes, int timeout_ms = 5000);
    int disconnect(int timeout_ms = 5000);   // stays away until reconnect()
    int reconnect(int timeout_ms = 5000);    // drops a current link, then connects again (retrying)
    int stall(int timeout_ms = 5000);        // stops reading; the writer's bytes pile up, and
                                             // not even a close is noticed until resume()
    int resume(int timeout_ms = 5000);

    bool is_connected() const { return connected_now.load(); }

    std::vector<LowerSimEvent> events() const { return log.all(); }
    std::vector<LowerSimEvent> of_kind(LowerSimEvent::Kind kind) const { return log.of_kind(kind); }
    std::vector<LowerSimEvent> frames() const { return of_kind(LowerSimEvent::Frame); }
    std::vector<LowerSimEvent> malformed() const { return of_kind(LowerSimEvent::Malformed); }
    std::vector<QByteArray> commands() const;   // the command of every frame, in order
    int count(LowerSimEvent::Kind kind) const { return log.count(kind); }
    bool wait_for(LowerSimEvent::Kind kind, int n, int timeout_ms) const { return log.wait_for(kind, n, timeout_ms); }
    bool wait_for_frames(int n, int timeout_ms) const { return wait_for(LowerSimEvent::Frame, n, timeout_ms); }
    bool wait_for_connections(int n, int timeout_ms) const { return wait_for(LowerSimEvent::Connected, n, timeout_ms); }

private:
    void run();
    void try_connect();
    void read_link();
    // The bytes the pace allows now (a large number when unpaced), and the
    // wait in ms until some are allowed again.
    int64_t read_allowance();
    int ms_until_allowance() const;
    void close_link(bool by_peer);
    void record(LowerSimEvent event);

    LowerSimConfig config;
    EventLog<LowerSimEvent> log;
    RequestQueue requests;
    std::thread thread;

    // Owned by the simulator's thread.
    int fd = -1;
    LowerFrameDecoder decoder;
    bool stalled = false;
    bool want_link = true;
    int connections = 0;
    int64_t next_attempt_ns = 0;
    double read_credit = 0;        // bytes the pace allows, refilled over time
    int64_t credit_at_ns = 0;

    std::atomic<bool> stopping{false};
    std::atomic<bool> connected_now{false};
};
