#pragma once
// A Widget on the simulated plant and simulated lower machines connected to
// its server over loopback.

#include "app_fixture.h"
#include "lower_machine_sim.h"
#include "sim_socket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>

// Runs the event loop until done() holds; false after timeout_ms.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QTest::qWait(2);
    }
    return true;
}

// Runs the event loop for a while, for checks that nothing happens.
inline void pump_for(int ms)
{
    QTest::qWait(ms);
}

// Starts a simulated lower machine on the Widget's server and waits until
// the Widget has taken its connection; nullptr if that did not happen.
inline std::unique_ptr<LowerMachineSim> connect_lower_machine(Widget& w, LowerSimConfig config = LowerSimConfig())
{
    QTcpSocket* before = w.lower_socket;
    config.host = "127.0.0.1";
    config.port = w.tcp_server->serverPort();
    auto sim = std::make_unique<LowerMachineSim>(config);
    if (sim->start() != sim_ok)
        return nullptr;
    const bool taken = pump_until([&] {
        return sim->is_connected() && w.lower_socket && w.lower_socket != before
               && w.lower_socket->state() == QAbstractSocket::ConnectedState;
    });
    return taken ? std::move(sim) : nullptr;
}

// A valve map that differs from the map of every other seed.
inline QByteArray test_valve_map(int seed)
{
    QByteArray map(lower_valve_map_size, '\0');
    for (int i = 0; i < map.size(); ++i)
        map[i] = char((i * 7 + seed * 131 + (i >> 8) * seed) % 251);
    map[0] = char(seed & 0xFF);
    map[1] = char(seed >> 8);
    return map;
}

// A map as the exchange hands it over: maps come only while sorting runs.
inline void send_map(Widget& w, int seed)
{
    QByteArray map = test_valve_map(seed);
    const bool was_running = w.running;
    w.running = true;
    w.get_valve_data(reinterpret_cast<uint8_t*>(map.data()));
    w.running = was_running;
}

inline std::vector<LowerSimEvent> frames_with(const LowerMachineSim& sim, const QByteArray& command)
{
    std::vector<LowerSimEvent> selected;
    for (const LowerSimEvent& frame : sim.frames())
        if (frame.command == command)
            selected.push_back(frame);
    return selected;
}

inline std::vector<LowerSimEvent> frames_on(const LowerMachineSim& sim, int connection)
{
    std::vector<LowerSimEvent> selected;
    for (const LowerSimEvent& frame : sim.frames())
        if (frame.connection == connection)
            selected.push_back(frame);
    return selected;
}

inline int count_prefix(const QStringList& lines, const QString& prefix)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

inline const QString lamp_green = "QLabel{background-color:rgb(0, 255, 0);}";
inline const QString lamp_yellow = "QLabel{background-color: rgb(237, 212, 0);}";
inline const QString link_down_line = "*** lower machine connect failed! *** ";

inline QString dropped_line(int maps)
{
    return QString("*** %1 valve map%2 not sent while the lower machine was away: no valve fired there ***")
        .arg(maps)
        .arg(maps == 1 ? "" : "s");
}
