// The monitor sends garbage, floods the link and drops it while sorting:
// what arrives holding anything but commands is ignored whole, the program
// keeps sorting and answering, and a monitor that went away is simply not
// there any more.
#include "fault_plant.h"

#include "pipeline/send_thread.h"
#include "sim_socket.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

namespace {

const QString receive_line = "receive message from tellomir";

QStringList codes_of(const std::vector<MonitorSimEvent>& messages)
{
    QStringList codes;
    for (const MonitorSimEvent& message : messages)
        codes << (message.kind == MonitorSimEvent::LampTime ? QString("lamp %1").arg(message.seconds)
                                                            : QString(QChar(message.code)));
    return codes;
}

// Asks for the lamp time and waits for the answer.
bool lamp_answered(FaultPlant& p, int timeout_ms = 20000)
{
    const int answers = p.monitor->count(MonitorSimEvent::LampTime);
    if (p.monitor->send_command('3') != sim_ok)
        return false;
    return QTest::qWaitFor([&] { return p.monitor->count(MonitorSimEvent::LampTime) > answers; }, timeout_ms);
}

bool nothing_queued(Widget& w)
{
    return w.monitor_socket && w.monitor_socket->bytesAvailable() == 0 && w.monitor_commands_waiting() == 0;
}

// The bytes the refusal lines say were ignored.
qint64 ignored_bytes(const QStringList& lines)
{
    static const QRegularExpression count(R"(^\*\*\* monitor bytes ignored, .* \((\d+) bytes?\) \*\*\*$)");
    qint64 total = 0;
    for (const QString& line : lines)
        if (const QRegularExpressionMatch m = count.match(line); m.hasMatch())
            total += m.captured(1).toLongLong();
    return total;
}

}  // namespace

class TestMonitorFaults : public QObject {
    Q_OBJECT
private slots:
    void garbage_floods_and_a_drop_while_sorting()
    {
        PlantOptions options;
        options.with_monitor = true;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(w.running);
        QVERIFY(p.monitor->wait_for(MonitorSimEvent::Message, 2, 10000));
        QVERIFY(p.wait_for_maps(3));

        // Garbage holding a framed start: ignored whole, in one read.
        p.out.clear();
        QCOMPARE(p.monitor->send(QByteArray::fromHex("00ff7a41aa31bb")), sim_ok);
        QVERIFY(loop_until([&] { return ignored_bytes(p.out.lines()) == 7 && nothing_queued(w); }, 20000));
        QVERIFY(lamp_answered(p));
        QCOMPARE(p.out.lines().count(receive_line), 2);
        QCOMPARE(p.out.lines().filter("*** monitor bytes ignored").size(), 1);
        QCOMPARE(p.out.lines().count("lamp"), 1);
        QVERIFY(w.running);

        // Floods: thousands of bytes in one write, then many writes back to
        // back. Nothing in them is a command.
        const QByteArray burst(6000, 'x');
        QByteArray chunk;
        for (int i = 0; i < 256; ++i)
            chunk += QByteArray::fromHex("aa00bb39");
        const int chunks = 200;
        const qint64 bytes = burst.size() + qint64(chunk.size()) * chunks;
        p.out.clear();
        const size_t maps_before = p.emitted_count();
        const size_t received_before = FaultPlant::map_hashes(p.received_on(1)).size();
        const qint64 flood_ms = p.now_ms();
        QCOMPARE(p.monitor->send(burst), sim_ok);
        QCOMPARE(p.monitor->flood(chunk, chunks), sim_ok);
        const bool consumed = loop_until(
            [&] { return nothing_queued(w) && ignored_bytes(p.out.lines()) >= bytes; }, 60000);
        QVERIFY2(consumed, qPrintable(QString("%1 bytes ignored, %2 bytes queued, %3 sent")
                                          .arg(ignored_bytes(p.out.lines()))
                                          .arg(w.monitor_socket ? w.monitor_socket->bytesAvailable() : -1)
                                          .arg(p.monitor->count(MonitorSimEvent::Sent))));
        const qint64 consumed_ms = p.now_ms();
        const int reads = p.out.lines().count(receive_line);
        // Every byte ignored, each notification once.
        QCOMPARE(ignored_bytes(p.out.lines()), bytes);
        QCOMPARE(p.out.lines().filter("*** monitor bytes ignored").size(), reads);
        // Sorting went on meanwhile.
        QVERIFY(p.wait_for_maps(maps_before + 3));
        QVERIFY(QTest::qWaitFor([&] { return FaultPlant::map_hashes(p.received_on(1)).size() >= received_before + 3; },
                                20000));
        const qint64 asked_ms = p.now_ms();
        QVERIFY(lamp_answered(p));
        const qint64 answered_ms = p.now_ms();
        QVERIFY(w.running);
        QCOMPARE(p.out.lines().filter(QRegularExpression("^(start|stop|poweroff)$")).size(), 0);
        QCOMPARE(codes_of(p.monitor->messages()), (QStringList{"6", "1", "lamp 100", "lamp 100"}));

        // The monitor goes away: sorting goes on, the stop and the next start
        // happen without it, and nothing is written to it any more.
        QCOMPARE(p.monitor->drop(), sim_ok);
        QVERIFY(QTest::qWaitFor([&] { return w.monitor_socket->state() != QAbstractSocket::ConnectedState; }, 10000));
        const size_t maps_at_drop = p.emitted_count();
        QVERIFY(p.wait_for_maps(maps_at_drop + 3));
        p.stop_sorting();
        QVERIFY(!w.running);
        p.start_sorting();
        QVERIFY(w.running);
        QVERIFY(p.wait_for_maps(p.emitted_count() + 3));
        p.stop_sorting();
        QVERIFY(p.drain());
        QCOMPARE(p.monitor->open_connections(), 0);
        QCOMPARE(p.monitor->count(MonitorSimEvent::Connected), 1);
        QCOMPARE(codes_of(p.monitor->messages()), (QStringList{"6", "1", "lamp 100", "lamp 100"}));
        QVERIFY(p.app.power.commands().empty());

        // The operator links it again.
        p.out.clear();
        w.ui->btn_0to3_2->click();
        QVERIFY(p.out.lines().contains(">>> connect to monitor successfully! >>> "));
        QVERIFY(p.monitor->wait_for(MonitorSimEvent::Message, 3, 10000));
        QCOMPARE(codes_of(p.monitor->messages()).last(), QString("7"));
        QVERIFY(lamp_answered(p));

        // Every map of both runs reached the lower machine in order.
        const std::vector<EmittedMap> maps = p.emitted();
        int maps_during_flood = 0;
        for (const EmittedMap& map : maps)
            maps_during_flood += map.ms >= flood_ms && map.ms <= consumed_ms ? 1 : 0;
        QCOMPARE(FaultPlant::map_hashes(p.received_on(1)), FaultPlant::map_hashes(maps, 0, maps.size()));
        const QString logged = p.check_maps_against_logs();
        QVERIFY2(logged.isEmpty(), qPrintable(logged));
        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures("monitor garbage, floods, drop",
                       {{"flood bytes", QString::number(bytes)},
                        {"reads", QString::number(reads)},
                        {"flood consumed in ms", QString::number(consumed_ms - flood_ms)},
                        {"maps while it was read", QString::number(maps_during_flood)},
                        {"lamp answered after ms", QString::number(answered_ms - asked_ms)},
                        {"maps received", QString::number(maps.size())}});
    }
};

QTEST_MAIN(TestMonitorFaults)
#include "test_monitor_faults.moc"
