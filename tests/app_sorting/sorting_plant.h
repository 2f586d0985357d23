#pragma once
// The whole machine on the simulated plant: both cameras, the PLC on a
// pseudo-terminal, the classifier process, the lower machine and, when asked
// for, the monitor.

#include "app_fixture.h"

#include "lower_machine_sim.h"
#include "monitor_sim.h"
#include "pipeline/send_thread.h"
#include "settings/plant.h"
#include "plc_slave.h"
#include "sim_socket.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <poll.h>

#include <memory>
#include <utility>
#include <vector>

enum class Monitor { absent, present };

struct Plant {
    explicit Plant(Monitor with_monitor = Monitor::absent)
        : app(default_parameter_file, "100\n1234\n200\n", Cameras::present)
    {
        QByteArray reference(150 * 4096, '\0');  // regions 0+100, 200+50
        app.dir.write("black", reference);
        app.dir.write("white", reference);
        plc.start();
        plant.serial_device = plc.device_path();
        if (with_monitor == Monitor::present) {
            monitor = std::make_unique<MonitorSim>(MonitorSimConfig());
            QCOMPARE(monitor->start(), sim_ok);
            plant.monitor_port = monitor->port();
        }
        Widget& w = app.make();
        // The exchange makes the pipes when it starts.
        QTRY_VERIFY(QFile::exists(QString::fromStdString(plant.mask_rgb_fifo)));
        classifier.setProcessChannelMode(QProcess::ForwardedChannels);
        classifier.start(CLASSIFIER_SIM, {"--img", QString::fromStdString(plant.img_fifo), "--rgb",
                                          QString::fromStdString(plant.rgb_fifo), "--mask",
                                          QString::fromStdString(plant.mask_fifo), "--mask-rgb",
                                          QString::fromStdString(plant.mask_rgb_fifo), "--bands", "3"});
        QTRY_VERIFY_WITH_TIMEOUT(w.send_thread->classifier_connected(), 10000);
        LowerSimConfig config;
        config.port = w.tcp_server->serverPort();
        config.keep_valve_maps = false;
        lower = std::make_unique<LowerMachineSim>(config);
        lower->start();
        lower->wait_for_connections(1, 10000);
        QTRY_VERIFY(w.lower_socket != nullptr);
        ready = true;
    }
    ~Plant()
    {
        if (lower)
            lower->stop();
        app.widget.reset();
        classifier.kill();
        classifier.waitForFinished(5000);
    }
    std::vector<std::pair<int, int>> coil_writes() const
    {
        std::vector<std::pair<int, int>> writes;
        for (const auto& write : plc.writes())
            writes.emplace_back(write.coil, write.value);
        return writes;
    }

    AppFixture app;
    PlcSlave plc;
    std::unique_ptr<MonitorSim> monitor;
    QProcess classifier;
    std::unique_ptr<LowerMachineSim> lower;
    // False when the constructor gave up at a check.
    bool ready = false;
};

using Commands = std::vector<QByteArray>;
using Coils = std::vector<std::pair<int, int>>;

inline const Coils auto_start{{2048, 0}, {2600, 1}, {2602, 1}, {2598, 1}, {2599, 1}};
inline const Coils auto_start_then_stop{{2048, 0}, {2600, 1}, {2602, 1}, {2598, 1}, {2599, 1},
                                        {2048, 0}, {2600, 0}, {2602, 0}, {2598, 0}, {2599, 0}};

// Every frame but the valve maps, in the order the lower machine got them.
inline Commands control_commands(const LowerMachineSim& sim)
{
    Commands commands;
    for (const QByteArray& command : sim.commands())
        if (command != "da")
            commands.push_back(command);
    return commands;
}

inline QStringList monitor_codes(const MonitorSim& sim)
{
    QStringList codes;
    for (const MonitorSimEvent& message : sim.of_kind(MonitorSimEvent::Message))
        codes << QString(QChar(message.code));
    return codes;
}

// Waits for bytes on the socket without letting the event loop take them.
inline bool bytes_waiting(qintptr fd, int timeout_ms)
{
    pollfd readable{int(fd), POLLIN, 0};
    return poll(&readable, 1, timeout_ms) == 1;
}
