// The lower machine's connection and the valve maps sent over it.
#include "lower_fixture.h"

#include <QPointer>

class TestLowerLink : public QObject {
    Q_OBJECT
private slots:
    void a_new_connection_lights_the_lamp_and_replaces_the_earlier_one()
    {
        AppFixture app;
        Widget& w = app.make();
        StdoutCapture out;
        LowerSimConfig once;
        once.reconnect_after_close = false;
        auto first = connect_lower_machine(w, once);
        QVERIFY(first);
        QCOMPARE(out.lines(), QStringList{"new connection to lower machine!"});
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        send_map(w, 0);
        QTRY_COMPARE(first->count(LowerSimEvent::Frame), 1);

        QPointer<QTcpSocket> earlier = w.lower_socket;
        auto second = connect_lower_machine(w);
        QVERIFY(second);
        QCOMPARE(out.lines().count("new connection to lower machine!"), 2);
        QTRY_COMPARE(first->count(LowerSimEvent::Disconnected), 1);
        QTRY_VERIFY(earlier.isNull());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);

        for (int seed = 1; seed <= 3; ++seed)
            send_map(w, seed);
        QTRY_COMPARE(second->count(LowerSimEvent::Frame), 3);
        const std::vector<LowerSimEvent> maps = second->frames();
        for (int i = 0; i < 3; ++i)
            QVERIFY2(maps[i].payload == test_valve_map(i + 1), qPrintable(QString("map %1").arg(i + 1)));
        QCOMPARE(first->count(LowerSimEvent::Frame), 1);
        QVERIFY(!out.lines().contains(link_down_line));
    }

    void valve_maps_arrive_whole_one_frame_per_map_in_order()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        const int maps = 12;
        for (int seed = 0; seed < maps; ++seed)
            send_map(w, seed);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), maps);
        const std::vector<LowerSimEvent> frames = sim->frames();
        for (int i = 0; i < maps; ++i) {
            QCOMPARE(frames[i].command, QByteArray("da"));
            QCOMPARE(frames[i].payload_size + lower_frame_overhead, 32776);
            QVERIFY2(frames[i].payload == test_valve_map(i), qPrintable(QString("map %1").arg(i)));
        }
        QCOMPARE(sim->count(LowerSimEvent::Malformed), 0);
        QCOMPARE(sim->count(LowerSimEvent::Problem), 0);
        // Nothing stays behind in the socket: one whole frame per map.
        QTRY_COMPARE(w.lower_socket->bytesToWrite(), qint64(0));
        pump_for(100);
        QCOMPARE(sim->count(LowerSimEvent::Frame), maps);
    }

    void every_map_without_a_lower_machine_reports_the_link_down_data()
    {
        QTest::addColumn<bool>("connect_first");
        QTest::newRow("never connected") << false;
        QTest::newRow("peer gone") << true;
    }

    void every_map_without_a_lower_machine_reports_the_link_down()
    {
        QFETCH(bool, connect_first);
        AppFixture app;
        Widget& w = app.make();
        std::unique_ptr<LowerMachineSim> sim;
        if (connect_first) {
            sim = connect_lower_machine(w);
            QVERIFY(sim);
            QCOMPARE(sim->disconnect(), sim_ok);
            QTRY_VERIFY(w.lower_socket->state() != QAbstractSocket::ConnectedState);
            // No handler for the peer going away: the lamp waits for a map.
            QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        }
        StdoutCapture out;
        for (int seed = 0; seed < 3; ++seed)
            send_map(w, seed);
        QCOMPARE(without_camera_notices(out.lines()), (QStringList{link_down_line, link_down_line, link_down_line}));
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        if (sim)
            QCOMPARE(sim->count(LowerSimEvent::Frame), 0);
    }

    void a_stalled_lower_machine_gets_a_gap_free_prefix_and_a_bounded_backlog()
    {
        AppFixture app;
        Widget& w = app.make();
        LowerSimConfig config;
        config.receive_buffer_bytes = 4096;
        auto sim = connect_lower_machine(w, config);
        QVERIFY(sim);
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);
        QCOMPARE(sim->stall(), sim_ok);

        const qint64 bound = qint64(Widget::lower_pending_maps_limit) * lower_valve_map_frame_size;
        StdoutCapture out;
        const int maps = 40;
        int accepted = -1;
        for (int seed = 0; seed < maps; ++seed) {
            send_map(w, seed);
            QVERIFY2(w.lower_socket->bytesToWrite() <= bound,
                     qPrintable(QString("%1 bytes pending after map %2").arg(w.lower_socket->bytesToWrite()).arg(seed)));
            const int failures = out.lines().count(link_down_line);
            if (failures > 0 && accepted < 0)
                accepted = seed;
            if (accepted >= 0)
                QCOMPARE(failures, seed - accepted + 1);
            pump_for(1);
        }
        QVERIFY2(accepted >= Widget::lower_pending_maps_limit, qPrintable(QString("cut after %1 maps").arg(accepted)));
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);

        QCOMPARE(sim->resume(), sim_ok);
        QVERIFY(pump_until([&] { return sim->count(LowerSimEvent::Frame) >= accepted; }, 30000));
        QTRY_COMPARE(w.lower_socket->bytesToWrite(), qint64(0));
        // Once cut, the run stays cut even with room again: no map after a gap.
        send_map(w, maps);
        QCOMPARE(out.lines().count(link_down_line), maps - accepted + 1);
        pump_for(200);
        std::vector<LowerSimEvent> frames = sim->frames();
        QCOMPARE(int(frames.size()), accepted);
        for (int i = 0; i < accepted; ++i)
            QVERIFY2(frames[i].payload == test_valve_map(i), qPrintable(QString("map %1").arg(i)));
        QCOMPARE(sim->count(LowerSimEvent::Malformed), 0);

        // A new start sequence opens a new run.
        w.send_after_start();
        send_map(w, maps + 1);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), accepted + 5);
        frames = sim->frames();
        const std::vector<QByteArray> tail = {frames[accepted].command, frames[accepted + 1].command,
                                              frames[accepted + 2].command, frames[accepted + 3].command};
        QCOMPARE(tail, (std::vector<QByteArray>{"sa", "sc", "sv", "st"}));
        QVERIFY(frames[accepted + 4].payload == test_valve_map(maps + 1));
        QCOMPARE(out.lines().count(link_down_line), maps - accepted + 1);
    }
};

QTEST_MAIN(TestLowerLink)
#include "test_lower_link.moc"
