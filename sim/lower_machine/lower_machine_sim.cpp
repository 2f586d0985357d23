/*
 * Runs a TCP client on a single thread: a poll loop connects while a link is wanted, reads at an
 * optional pace, decodes the bytes into frames and records what happens as events. The descriptor,
 * decoder and pacing state belong to that thread, so they need no lock. Public requests therefore
 * pass lambdas to the request queue, which the loop runs between polls. start() comes before any
 * request; stop() wakes the loop, joins it and leaves the link closed.
 */
#include "lower_machine_sim.h"

#include "sim_socket.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Being positive, this keeps an unpaced link from counting as paced out in run().
static constexpr int64_t unpaced_read = read_chunk_bytes;

LowerMachineSim::LowerMachineSim(LowerSimConfig config) : config(std::move(config)) {}

LowerMachineSim::~LowerMachineSim()
{
    stop();
}

int LowerMachineSim::start()
{
    if (thread.joinable())
        return sim_ok;
    if (!is_loopback_host(config.host) || config.port == 0)
        return sim_bad_request;
    // Set before the thread is made, so the loop starts with these values without a lock.
    stopping = false;
    want_link = true;
    stalled = false;
    requests.open();
    thread = std::thread([this] { run(); });
    return sim_ok;
}

void LowerMachineSim::stop()
{
    if (!thread.joinable())
        return;
    // The flag goes before the wake. The other way round, the loop could wake, find it still false
    // and block in poll again, leaving join() waiting.
    stopping = true;
    requests.wake();
    thread.join();
}

std::vector<QByteArray> LowerMachineSim::commands() const
{
    std::vector<QByteArray> list;
    for (const LowerSimEvent& frame : frames())
        list.push_back(frame.command);
    return list;
}

int LowerMachineSim::send_error(const QByteArray& bytes, int timeout_ms)
{
    // The bytes are captured by value, so the lambda does not lean on the caller's reference if
    // this call stops waiting first.
    return requests.call([this, bytes] {
        if (fd < 0)
            return sim_not_connected;
        const int result = write_all(fd, bytes.constData(), size_t(bytes.size()), config.write_timeout_ms);
        LowerSimEvent event;
        if (result == sim_ok) {
            event.kind = LowerSimEvent::ErrorSent;
            event.payload = bytes;
        } else {
            event.kind = LowerSimEvent::Problem;
            event.text = "error bytes not sent";
        }
        record(event);
        return result;
    }, timeout_ms);
}

int LowerMachineSim::disconnect(int timeout_ms)
{
    return requests.call([this] {
        // Cleared before the descriptor is checked, so connection attempts stop even when the
        // answer is sim_not_connected.
        want_link = false;
        if (fd < 0)
            return sim_not_connected;
        close_link(false);
        return sim_ok;
    }, timeout_ms);
}

int LowerMachineSim::reconnect(int timeout_ms)
{
    return requests.call([this] {
        if (fd >= 0)
            close_link(false);
        want_link = true;
        // Zero makes the next attempt due at once, but run() makes it after this request, so
        // sim_ok does not yet mean connected.
        next_attempt_ns = 0;
        return sim_ok;
    }, timeout_ms);
}

int LowerMachineSim::stall(int timeout_ms)
{
    return requests.call([this] {
        stalled = true;
        return sim_ok;
    }, timeout_ms);
}

int LowerMachineSim::resume(int timeout_ms)
{
    return requests.call([this] {
        stalled = false;
        return sim_ok;
    }, timeout_ms);
}

void LowerMachineSim::record(LowerSimEvent event)
{
    event.time_ns = monotonic_ns();
    // The count stays put when a link closes, so a Disconnected event still gets the number of the
    // link that ended.
    if (event.connection == 0)
        event.connection = connections;
    // Called before the payload is cleared, so the callback sees the whole map. It runs on the
    // reading thread, so a slow one delays reading.
    if (config.on_event)
        config.on_event(event);
    if (event.kind == LowerSimEvent::Frame && event.command == "da" && !config.keep_valve_maps)
        event.payload.clear();
    log.append(event);
}

void LowerMachineSim::try_connect()
{
    std::string error;
    const int link = loopback_connect(config.host, config.port, config.receive_buffer_bytes, &error);
    if (link < 0) {
        next_attempt_ns = monotonic_ns() + int64_t(config.retry_ms) * 1000000;
        return;
    }
    fd = link;
    ++connections;
    // A fresh decoder keeps the start of a frame cut off on the last link from joining this link's
    // bytes.
    decoder = LowerFrameDecoder();
    // Set before the event is logged, so whoever waits for Connected then finds is_connected()
    // true.
    connected_now = true;
    LowerSimEvent event;
    event.kind = LowerSimEvent::Connected;
    record(event);
}

void LowerMachineSim::close_link(bool by_peer)
{
    if (decoder.pending() > 0) {
        LowerSimEvent event;
        event.kind = LowerSimEvent::Problem;
        event.text = "link closed inside a frame, " + std::to_string(decoder.pending()) + " bytes lost";
        record(event);
    }
    ::close(fd);
    fd = -1;
    connected_now = false;
    LowerSimEvent event;
    event.kind = LowerSimEvent::Disconnected;
    event.text = by_peer ? "closed by the system" : "closed by the lower machine";
    record(event);
    // Only a close by the peer decides about reconnecting here; disconnect() and reconnect() set
    // want_link themselves.
    if (by_peer) {
        want_link = config.reconnect_after_close;
        next_attempt_ns = monotonic_ns() + int64_t(config.retry_ms) * 1000000;
    }
}

// The most credit that can build up: 1000000 bytes a second gives 10000, while 50000 gives 500,
// raised to 1024.
static double pace_burst(int64_t bytes_per_second)
{
    return std::max(1024.0, double(bytes_per_second) / 100.0);
}

int64_t LowerMachineSim::read_allowance()
{
    const int64_t rate = config.read_bytes_per_second;
    if (rate <= 0)
        return unpaced_read;
    const int64_t now = monotonic_ns();
    // Credit grows with the time passed, up to one burst: at 100000 bytes a second, 5 ms add 500
    // bytes. Fractions stay in read_credit and only the returned value is rounded down.
    read_credit = std::min(pace_burst(rate), read_credit + double(now - credit_at_ns) * double(rate) / 1e9);
    credit_at_ns = now;
    return int64_t(read_credit);
}

int LowerMachineSim::ms_until_allowance() const
{
    const double rate = double(config.read_bytes_per_second);
    // Waits for a full burst rather than the first byte. At 100000 bytes a second with no credit,
    // 1024 bytes take 10.24 ms, rounded up to 11.
    const double missing = pace_burst(config.read_bytes_per_second) - read_credit;
    return std::max(1, int(missing * 1000.0 / rate + 0.999));
}

void LowerMachineSim::read_link()
{
    for (;;) {
        const int64_t allowed = read_allowance();
        if (allowed <= 0)
            return;
        QByteArray bytes;
        std::string error;
        const int n = read_available(fd, &bytes, &error, allowed);
        if (n == -2)
            return;
        if (n > 0 && config.read_bytes_per_second > 0)
            read_credit -= n;
        if (n <= 0) {
            // An error is logged first, then handled like a close by the peer, so the same
            // reconnect rule applies.
            if (n < 0) {
                LowerSimEvent event;
                event.kind = LowerSimEvent::Problem;
                event.text = error;
                record(event);
            }
            close_link(true);
            return;
        }
        decoder.feed(bytes);
        LowerDecoded decoded;
        // One read can complete several frames or none; an unfinished one waits in the decoder for
        // the next read.
        while (decoder.next(decoded)) {
            LowerSimEvent event;
            if (decoded.kind == LowerDecoded::Frame) {
                event.kind = LowerSimEvent::Frame;
                event.command = decoded.command;
                event.payload = decoded.payload;
                event.payload_size = decoded.payload.size();
            } else {
                event.kind = LowerSimEvent::Malformed;
                event.payload = decoded.skipped;
                event.text = decoded.reason;
            }
            record(event);
        }
    }
}

void LowerMachineSim::run()
{
    while (!stopping) {
        if (fd < 0 && want_link && monotonic_ns() >= next_attempt_ns)
            try_connect();
        pollfd fds[2] = {{requests.wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        // A paced-out socket is left out of the poll, since its unread bytes would make poll
        // return at once and the loop spin.
        const bool paced_out = fd >= 0 && !stalled && read_allowance() <= 0;
        const bool reading = fd >= 0 && !stalled && !paced_out;
        int timeout_ms = -1;
        // The added 1 makes up for the division rounding down: 49.6 ms left becomes 50, so poll
        // does not wake just before the attempt is due.
        if (fd < 0 && want_link)
            timeout_ms = int(std::max<int64_t>(0, (next_attempt_ns - monotonic_ns()) / 1000000) + 1);
        else if (paced_out)
            timeout_ms = ms_until_allowance();
        poll(fds, reading ? 2 : 1, timeout_ms);
        if (fds[0].revents)
            requests.run_pending();
        // The requests just run may have closed or stalled the link, so both are checked again.
        if (reading && fds[1].revents && fd >= 0 && !stalled)
            read_link();
    }
    requests.close();
    if (fd >= 0)
        close_link(false);
}
