#pragma once
// A Widget whose monitor is a MonitorSim on loopback, and a peer that drops
// connection attempts instead of refusing them.

#include "../app/app_fixture.h"

#include "monitor_sim.h"
#include "settings/plant.h"
#include "sim_socket.h"

#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct MonitorFixture {
    explicit MonitorFixture(const QByteArray& sys_parameter = default_sys_parameter_file)
        : app(default_parameter_file, sys_parameter)
    {
        plant.monitor_connect_timeout_ms = 3000;
    }

    // Starts the monitor and points the port at it; both hosts are
    // 127.0.0.1 unless a test says otherwise.
    bool start_monitor(const std::string& host = "127.0.0.1", uint16_t port = 0)
    {
        MonitorSimConfig config;
        config.host = host;
        config.port = port;
        sim = std::make_unique<MonitorSim>(config);
        if (sim->start() != sim_ok || sim->port() == 0)
            return false;
        plant.monitor_port = sim->port();
        return true;
    }

    Widget& make() { return app.make(); }

    AppFixture app;
    std::unique_ptr<MonitorSim> sim;
};

// A loopback listener with backlog 0 whose queue is filled with connections
// it never accepts: a further SYN is dropped, so the connecting side hears
// nothing until its own time-out, as with a host that is down.
class DroppingPeer {
public:
    DroppingPeer() = default;
    ~DroppingPeer();
    DroppingPeer(const DroppingPeer&) = delete;
    DroppingPeer& operator=(const DroppingPeer&) = delete;

    // True once a probe connection has been seen to hang.
    bool start(QString* why);
    uint16_t port() const { return bound_port; }

    // Accepts every queued connection; true when none of them carries a byte.
    bool nothing_received();

private:
    int listen_fd = -1;
    uint16_t bound_port = 0;
    std::vector<int> fillers;
    std::vector<int> accepted;
};

// The lines after the last one equal to `marker` (all of them when absent).
inline QStringList lines_after(const QStringList& lines, const QString& marker)
{
    return lines.mid(lines.lastIndexOf(marker) + 1);
}

inline QStringList codes_of(const std::vector<MonitorSimEvent>& messages)
{
    QStringList codes;
    for (const MonitorSimEvent& message : messages)
        codes << (message.kind == MonitorSimEvent::LampTime ? QString("lamp %1").arg(message.seconds)
                                                            : QString(QChar(message.code)));
    return codes;
}
