/*
 * Runs a loopback TCP server that serves its links from one thread. Each round of the poll loop
 * reads and decodes the links that have data, then accepts new ones, then runs queued requests.
 * Sends go to the newest link, while a drop closes them all. The links belong to that thread, so
 * send, flood and drop reach them as lambdas through the request queue, and events are logged in
 * the order the thread handles them.
 */
#include "monitor_sim.h"

#include "sim_socket.h"

#include <algorithm>
#include <poll.h>
#include <unistd.h>

MonitorSim::MonitorSim(MonitorSimConfig config) : config(std::move(config)) {}

MonitorSim::~MonitorSim()
{
    stop();
}

int MonitorSim::start(std::string* error)
{
    if (thread.joinable())
        return sim_ok;
    std::string why;
    // Done on the caller's thread, so a port that cannot be bound is reported by start() itself,
    // and the bound port is known before it returns.
    listen_fd = loopback_listen(config.host, config.port, &bound_port, &why);
    if (listen_fd < 0) {
        if (error)
            *error = why;
        return sim_bad_request;
    }
    stopping = false;
    requests.open();
    thread = std::thread([this] { run(); });
    return sim_ok;
}

void MonitorSim::stop()
{
    if (!thread.joinable())
        return;
    // Set before the wake: poll has no time limit here, so a loop that woke and missed the flag
    // would sleep on.
    stopping = true;
    requests.wake();
    thread.join();
}

std::vector<MonitorSimEvent> MonitorSim::messages() const
{
    std::vector<MonitorSimEvent> list;
    // Lamp times count as messages and keep their place among them; garbage is left out.
    for (const MonitorSimEvent& event : log.all())
        if (event.kind == MonitorSimEvent::Message || event.kind == MonitorSimEvent::LampTime)
            list.push_back(event);
    return list;
}

int MonitorSim::send(const QByteArray& bytes, int timeout_ms)
{
    return requests.call([this, bytes] { return write_newest(bytes); }, timeout_ms);
}

int MonitorSim::flood(const QByteArray& bytes, int writes, int timeout_ms)
{
    // The whole flood is one request, so no link is read until it ends. It stops at the first
    // failed write, and those before it stay logged as Sent, one event each.
    return requests.call([this, bytes, writes] {
        for (int i = 0; i < writes; ++i) {
            const int result = write_newest(bytes);
            if (result != sim_ok)
                return result;
        }
        return sim_ok;
    }, timeout_ms);
}

int MonitorSim::drop(int timeout_ms)
{
    return requests.call([this] {
        if (links.empty())
            return sim_not_connected;
        for (Link& link : links)
            close_link(link, "dropped by the monitor");
        // close_link() leaves the entries in place with fd -1, and write_newest() would otherwise
        // pick a closed one.
        links.clear();
        return sim_ok;
    }, timeout_ms);
}

int MonitorSim::write_newest(const QByteArray& bytes)
{
    if (links.empty())
        return sim_not_connected;
    // Links are kept in the order accepted, so the last is the newest. When it closes, the one
    // before it takes over.
    Link& link = links.back();
    const int result = write_all(link.fd, bytes.constData(), size_t(bytes.size()), config.write_timeout_ms);
    MonitorSimEvent event;
    event.connection = link.number;
    if (result == sim_ok) {
        // Tells the decoder to expect one lamp time for each '3' sent, so "313" announces two.
        // Replies are decoded on this same thread, so none can be handled before this is done.
        for (char c : bytes)
            if (c == '3')
                link.decoder.expect_lamp_time();
        event.kind = MonitorSimEvent::Sent;
        event.bytes = bytes;
    } else {
        event.kind = MonitorSimEvent::Problem;
        event.text = result == sim_timed_out ? "write timed out" : "write failed";
    }
    record(event);
    return result;
}

void MonitorSim::record(MonitorSimEvent event)
{
    event.time_ns = monotonic_ns();
    if (config.on_event)
        config.on_event(event);
    log.append(event);
}

void MonitorSim::accept_links()
{
    // One wake may stand for several waiting connections, so it accepts until none is left.
    // Numbers keep rising after links close and are not reused.
    for (;;) {
        const int fd = accept_connection(listen_fd, nullptr);
        if (fd < 0)
            return;
        links.push_back({fd, ++accepted, MonitorMessageDecoder()});
        ++open_now;
        MonitorSimEvent event;
        event.kind = MonitorSimEvent::Connected;
        event.connection = accepted;
        record(event);
    }
}

// Logs an unfinished message before the disconnect, then closes the descriptor. The entry stays in
// links, and the caller has to remove it.
void MonitorSim::close_link(Link& link, const std::string& why)
{
    if (link.decoder.pending() > 0) {
        MonitorSimEvent event;
        event.kind = MonitorSimEvent::Problem;
        event.connection = link.number;
        event.text = "link closed inside a message, " + std::to_string(link.decoder.pending()) + " bytes lost";
        record(event);
    }
    ::close(link.fd);
    link.fd = -1;
    --open_now;
    MonitorSimEvent event;
    event.kind = MonitorSimEvent::Disconnected;
    event.connection = link.number;
    event.text = why;
    record(event);
}

// Reads until nothing is waiting and returns true, or closes the link and returns false so that
// run() drops it.
bool MonitorSim::read_link(Link& link)
{
    for (;;) {
        QByteArray bytes;
        std::string error;
        const int n = read_available(link.fd, &bytes, &error);
        if (n == -2)
            return true;
        if (n <= 0) {
            close_link(link, n == 0 ? "closed by the system" : error);
            return false;
        }
        link.decoder.feed(bytes);
        MonitorDecoded decoded;
        while (link.decoder.next(decoded)) {
            MonitorSimEvent event;
            event.connection = link.number;
            event.bytes = decoded.bytes;
            switch (decoded.kind) {
            case MonitorDecoded::Message:
                event.kind = MonitorSimEvent::Message;
                event.code = decoded.code;
                break;
            case MonitorDecoded::LampTime:
                event.kind = MonitorSimEvent::LampTime;
                event.seconds = decoded.seconds;
                break;
            case MonitorDecoded::Garbage:
                event.kind = MonitorSimEvent::Garbage;
                break;
            }
            record(event);
        }
    }
}

void MonitorSim::run()
{
    std::vector<pollfd> fds;
    while (!stopping) {
        fds.clear();
        fds.push_back({requests.wake_fd(), POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const Link& link : links)
            fds.push_back({link.fd, POLLIN, 0});
        poll(fds.data(), nfds_t(fds.size()), -1);
        // Links first, with the set polled; requests and accepts may change it.
        std::vector<Link> still_open;
        for (size_t i = 0; i < links.size(); ++i) {
            // Entries 0 and 1 are the wake and listening descriptors, so links[0] is matched by
            // fds[2]. This holds only while links is as it was when polled.
            if (fds[i + 2].revents && !read_link(links[i]))
                continue;
            // Moving the survivors in order keeps the newest link last, as write_newest() needs.
            still_open.push_back(std::move(links[i]));
        }
        links.swap(still_open);
        if (fds[1].revents)
            accept_links();
        if (fds[0].revents)
            requests.run_pending();
    }
    requests.close();
    // Each link still open gets its Disconnected event before the thread ends.
    for (Link& link : links)
        close_link(link, "monitor stopped");
    links.clear();
    ::close(listen_fd);
    listen_fd = -1;
}
