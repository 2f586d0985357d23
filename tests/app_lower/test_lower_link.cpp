// The lower machine's connection and the valve maps sent over it.
#include "lower_fixture.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

class TestLowerLink : public QObject {
    Q_OBJECT
private slots:
    // connect_lower_machine() returns once w.lower_socket is a different, connected socket, so
    // from the second call on the maps must reach the second machine alone.
    void a_new_connection_lights_the_lamp_and_replaces_the_earlier_one()
    {
        AppFixture app;
        Widget& w = app.make();
        StdoutCapture out;
        LowerSimConfig once;
        // A first machine that dialled in again after being dropped would replace the second one
        // in turn.
        once.reconnect_after_close = false;
        auto first = connect_lower_machine(w, once);
        QVERIFY(first);
        QCOMPARE(out.lines(), QStringList{"new connection to lower machine!"});
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        send_map(w, 0);
        QTRY_COMPARE(first->count(LowerSimEvent::Frame), 1);

        // A QPointer turns null when its object is deleted, so the check below shows that the
        // replaced socket is freed and not merely closed. The deletion may wait for the event
        // loop, hence the polling.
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
        // The first machine still has map 0 alone, and being replaced does not count as a lost
        // link, so no link-down line may appear.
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
            // The literal is needed beside the payload check: that one builds its map from
            // lower_valve_map_size and would follow a changed constant without failing.
            QCOMPARE(frames[i].payload_size + lower_frame_overhead, 32776);
            QVERIFY2(frames[i].payload == test_valve_map(i), qPrintable(QString("map %1").arg(i)));
        }
        QCOMPARE(sim->count(LowerSimEvent::Malformed), 0);
        QCOMPARE(sim->count(LowerSimEvent::Problem), 0);
        // Nothing stays behind in the socket: one whole frame per map.
        QTRY_COMPARE(w.lower_socket->bytesToWrite(), qint64(0));
        // The wait for the frame count ended as soon as it reached 12, so a thirteenth frame could
        // show up only after some more time.
        pump_for(100);
        QCOMPARE(sim->count(LowerSimEvent::Frame), maps);
    }

    void maps_without_a_lower_machine_report_the_link_down_once_data()
    {
        QTest::addColumn<bool>("connect_first");
        QTest::newRow("never connected") << false;
        QTest::newRow("peer gone") << true;
    }

    // The first map dropped says it; the others are counted and said with
    // the lower machine's return, which gets the start frames first.
    void maps_without_a_lower_machine_report_the_link_down_once()
    {
        QFETCH(bool, connect_first);
        AppFixture app;
        Widget& w = app.make();
        std::unique_ptr<LowerMachineSim> sim;
        if (connect_first) {
            LowerSimConfig once;
            once.reconnect_after_close = false;
            sim = connect_lower_machine(w, once);
            QVERIFY(sim);
            QCOMPARE(sim->disconnect(), sim_ok);
            QTRY_VERIFY(w.lower_socket->state() != QAbstractSocket::ConnectedState);
            // No handler for the peer going away: the lamp waits for a map.
            QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        }
        StdoutCapture out;
        w.running = true;
        for (int seed = 0; seed < 3; ++seed)
            send_map(w, seed);
        QCOMPARE(without_camera_notices(out.lines()), QStringList{link_down_line});
        // Yellow once lost; a lamp never lit this run stays unlit.
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(),
                 connect_first ? lamp_yellow : QString("background-color: rgb(186, 189, 182);"));
        // The sorting page says it where the operator looks, with the action.
        QTRY_COMPARE_WITH_TIMEOUT(w.ui->lab_info->text(),
                                  QString(connect_first ? "下位机已断开：检查下位机电源和网线，连上后自动恢复"
                                                        : "下位机未连接：检查下位机电源和网线，连上后自动恢复"),
                                  5000);
        QCOMPARE(w.ui->lab_info->styleSheet(), lamp_yellow);
        if (sim)
            QCOMPARE(sim->count(LowerSimEvent::Frame), 0);

        auto back = connect_lower_machine(w);
        QVERIFY(back);
        QCOMPARE(without_camera_notices(out.lines()),
                 (QStringList{link_down_line, "new connection to lower machine!",
                              dropped_line(3),
                              ">>> lower machine connected while sorting: brought into the run >>>"}));
        send_map(w, 3);
        QTRY_COMPARE(back->count(LowerSimEvent::Frame), 5);
        std::vector<QByteArray> commands;
        for (const LowerSimEvent& frame : back->frames())
            commands.push_back(frame.command);
        QCOMPARE(commands, (std::vector<QByteArray>{"sa", "sc", "sv", "st", "da"}));
        QVERIFY(back->frames().back().payload == test_valve_map(3));
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        w.running = false;
    }

    // A lower machine that stops reading is judged late once a map has
    // waited the limit for it, not before; it gets every map up to the cut,
    // its link is let go with the maps still waiting in it counted once, and
    // once it reads again it connects anew.
    void a_hung_lower_machine_is_late_by_its_oldest_map()
    {
        AppFixture app;
        Widget& w = app.make();
        w.lower_late_ms = 1500;
        LowerSimConfig config;
        config.receive_buffer_bytes = 4096;
        auto sim = connect_lower_machine(w, config);
        QVERIFY(sim);
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);
        QCOMPARE(sim->stall(), sim_ok);
        QElapsedTimer since_stall;
        since_stall.start();

        StdoutCapture out;
        int sent = 0;
        qint64 cut_ms = -1;
        while (since_stall.elapsed() < 15000) {
            send_map(w, sent++);
            if (out.lines().contains(link_down_line)) {
                cut_ms = since_stall.elapsed();
                break;
            }
            QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
            pump_for(50);
        }
        QVERIFY2(cut_ms >= 1500 && cut_ms < 15000, qPrintable(QString("cut after %1 ms").arg(cut_ms)));
        const int accepted = sent - 1;
        QCOMPARE(out.lines().count(link_down_line), 1);
        QCOMPARE(count_prefix(out.lines(), "*** lower machine is late: a valve map has waited "), 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        const QStringList lost_lines = out.lines().filter(" lost with its link ***");
        QCOMPARE(lost_lines.size(), 1);
        const int lost = lost_lines[0].section(' ', 1, 1).toInt();
        QVERIFY(lost > 0);

        // Dropped while cut, and said no more.
        send_map(w, sent++);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        QCOMPARE(out.lines().count(link_down_line), 1);

        // It reads again, finds its link gone and connects anew.
        QCOMPARE(sim->resume(), sim_ok);
        QVERIFY(sim->wait_for_connections(2, 10000));
        QTRY_COMPARE(out.lines().count("new connection to lower machine!"), 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QCOMPARE(out.lines().count(dropped_line(2)), 1);
        // What it took before the cut came whole and in order; the lost maps
        // are exactly the ones it never got.
        const std::vector<LowerSimEvent> first = frames_on(*sim, 1);
        QCOMPARE(int(first.size()), accepted - lost);
        for (int i = 0; i < int(first.size()); ++i)
            QVERIFY2(first[i].payload == test_valve_map(i), qPrintable(QString("map %1").arg(i)));
        send_map(w, 1000);
        QTRY_COMPARE(int(frames_on(*sim, 2).size()), 1);
        QVERIFY(frames_on(*sim, 2)[0].payload == test_valve_map(1000));
        QCOMPARE(out.lines().filter(" lost with its link ***").size(), 1);
    }

    // Maps that wait while the GUI thread is held longer than the limit are
    // not late when the lower machine reads on meanwhile.
    void a_backlog_across_a_held_gui_thread_is_not_late()
    {
        AppFixture app;
        Widget& w = app.make();
        w.lower_late_ms = 1000;
        LowerSimConfig config;
        config.receive_buffer_bytes = 4096;
        config.read_bytes_per_second = 600000;   // about 18 maps a second
        auto sim = connect_lower_machine(w, config);
        QVERIFY(sim);
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);

        StdoutCapture out;
        const int direct = 20;
        const int queued = 20;
        for (int seed = 0; seed < direct; ++seed)
            send_map(w, seed);
        QVERIFY(w.lower_socket->bytesToWrite() > 10 * 32776);
        for (int seed = direct; seed < direct + queued; ++seed)
            QMetaObject::invokeMethod(&w, [&w, seed] { send_map(w, seed); }, Qt::QueuedConnection);
        // Held past the stall time with maps waiting in the socket and more
        // in the event queue.
        QThread::msleep(uint32_t(w.lower_late_ms) * 3 / 2);
        QVERIFY(pump_until([&] { return sim->count(LowerSimEvent::Frame) >= direct + queued; }, 30000));
        const std::vector<LowerSimEvent> frames = sim->frames();
        QCOMPARE(int(frames.size()), direct + queued);
        for (int i = 0; i < direct + queued; ++i)
            QVERIFY2(frames[i].payload == test_valve_map(i), qPrintable(QString("map %1").arg(i)));
        QCOMPARE(without_camera_notices(out.lines()), QStringList());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
    }

    // The last resort: with a limit of age never reached, the backlog still
    // cannot grow past the memory bound.
    void the_backlog_never_passes_the_memory_bound()
    {
        AppFixture app;
        Widget& w = app.make();
        w.lower_late_ms = 600000;
        const qint64 bound = 6 * 32776;
        w.lower_pending_bytes_limit = bound;
        LowerSimConfig config;
        config.receive_buffer_bytes = 4096;
        auto sim = connect_lower_machine(w, config);
        QVERIFY(sim);
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);
        QCOMPARE(sim->stall(), sim_ok);

        StdoutCapture out;
        int accepted = -1;
        for (int seed = 0; seed < 20; ++seed) {
            send_map(w, seed);
            QVERIFY2(w.lower_socket->bytesToWrite() <= bound,
                     qPrintable(QString("%1 bytes pending after map %2").arg(w.lower_socket->bytesToWrite()).arg(seed)));
            if (accepted < 0 && out.lines().contains(link_down_line))
                accepted = seed;
            pump_for(1);
        }
        // Six maps fit in the bound, less what the kernel took of the first.
        QVERIFY2(accepted >= 5 && accepted <= 7, qPrintable(QString("cut after %1 maps").arg(accepted)));
        QCOMPARE(count_prefix(out.lines(), "*** lower machine is "), 1);
        QCOMPARE(out.lines().count(link_down_line), 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        const QStringList lost_lines = out.lines().filter(" lost with its link ***");
        QCOMPARE(lost_lines.size(), 1);
        const int lost = lost_lines[0].section(' ', 1, 1).toInt();
        QCOMPARE(sim->resume(), sim_ok);
        QVERIFY(sim->wait_for_connections(2, 10000));
        QTRY_COMPARE(out.lines().count(dropped_line(20 - accepted)), 1);
        QCOMPARE(int(frames_on(*sim, 1).size()), accepted - lost);
    }

    // The lamp is green exactly while maps flow to a connected lower machine.
    void the_lamp_agrees_with_the_maps_data()
    {
        QTest::addColumn<bool>("running_at_reconnect");
        QTest::addColumn<bool>("maps_flow_before_start");
        QTest::newRow("reconnect mid-run") << true << true;
        QTest::newRow("reconnect after stop") << false << true;
    }

    void the_lamp_agrees_with_the_maps()
    {
        QFETCH(bool, running_at_reconnect);
        QFETCH(bool, maps_flow_before_start);
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        w.running = true;
        send_map(w, 0);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);

        // The trip: the link is gone when a map comes.
        QCOMPARE(sim->disconnect(), sim_ok);
        QTRY_VERIFY(w.lower_socket->state() != QAbstractSocket::ConnectedState);
        StdoutCapture out;
        send_map(w, 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);

        w.running = running_at_reconnect;
        QCOMPARE(sim->reconnect(), sim_ok);
        QVERIFY(sim->wait_for_connections(2, 10000));
        QTRY_COMPARE(out.lines().count("new connection to lower machine!"), 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(),
                 maps_flow_before_start ? lamp_green : lamp_yellow);
        w.running = true;
        send_map(w, 2);
        send_map(w, 3);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(),
                 maps_flow_before_start ? lamp_green : lamp_yellow);
        QCOMPARE(out.lines().count(link_down_line), maps_flow_before_start ? 1 : 3);

        // The next start: "st", maps flow, the lamp is green.
        w.send_after_start();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        send_map(w, 4);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        // Mid-run, the new link is brought into the run before any map.
        std::vector<QByteArray> expected{"da", "da", "sa", "sc", "sv", "st", "da"};
        if (running_at_reconnect)
            expected.insert(expected.begin(), {"sa", "sc", "sv", "st"});
        QTRY_COMPARE(int(frames_on(*sim, 2).size()), int(expected.size()));
        std::vector<QByteArray> commands;
        for (const LowerSimEvent& frame : frames_on(*sim, 2))
            commands.push_back(frame.command);
        QCOMPARE(commands, expected);
        QVERIFY(frames_on(*sim, 2).back().payload == test_valve_map(4));
        QCOMPARE(out.lines().count(link_down_line), maps_flow_before_start ? 1 : 3);
    }
};

QTEST_MAIN(TestLowerLink)
#include "test_lower_link.moc"
