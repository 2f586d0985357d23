// Connecting to the monitor: start-up with its fallback host, the operator's
// reconnect, and monitors that refuse or never answer.
#include "monitor_fixture.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

static const QString connected_line = ">>> connect to monitor successfully! >>> ";
static const QString retry_line = ">>> trying to connect monitor again... >>>";
static const QString green_lamp = "QLabel{background-color:rgb(0, 255, 0);}";
// A very generous upper bound that only catches a connect that never returns, not a slow one.
static constexpr int liveness_ms = 60000;
static constexpr int short_wait_ms = 500;
static constexpr int short_pause_ms = 20;   // before the fallback host

// Leaves out the rest of the console output, so the tests can compare the connection lines
// exactly.
static QStringList monitor_lines(const QStringList& lines)
{
    return lines.filter("monitor", Qt::CaseInsensitive);
}

class TestMonitorConnect : public QObject {
    Q_OBJECT
private slots:
    // least_ms proves that the waits really took place: the dropped attempt needs its 500 ms
    // time-out plus the 20 ms pause, 520 ms in all.
    void startup_notice_data()
    {
        QTest::addColumn<QString>("first_host");
        QTest::addColumn<QStringList>("expected_lines");
        QTest::addColumn<int>("least_ms");
        // The refusing host waits the machine's own second before the
        // fallback; the others the fixture's short pause.
        QTest::newRow("first host") << "answers" << QStringList{connected_line} << 0;
        QTest::newRow("first host refuses, fallback answers")
            << "refuses" << QStringList{retry_line, connected_line} << 1000;
        QTest::newRow("first host drops the attempt, fallback answers")
            << "drops" << QStringList{retry_line, connected_line} << short_wait_ms + short_pause_ms;
    }
    void startup_notice()
    {
        QFETCH(QString, first_host);
        QFETCH(QStringList, expected_lines);
        QFETCH(int, least_ms);
        MonitorFixture f;
        DroppingPeer peer;
        // Both hosts share the port. Nothing listens on 127.0.0.2 at the
        // simulator's port, so that host refuses; a dropping first host sits
        // on 127.0.0.1 with the simulator on 127.0.0.2 at the same port.
        if (first_host == "answers") {
            QVERIFY(f.start_monitor());
        } else if (first_host == "refuses") {
            QVERIFY(f.start_monitor());
            plant.monitor_host = "127.0.0.2";
            plant.monitor_fallback_pause_ms = PlantEndpoints().monitor_fallback_pause_ms;
        } else {
            QString why;
            QVERIFY2(peer.start(&why), qPrintable(why));
            QVERIFY(f.start_monitor("127.0.0.2", peer.port()));
            plant.monitor_fallback_host = "127.0.0.2";
            plant.monitor_connect_timeout_ms = short_wait_ms;
            plant.monitor_fallback_pause_ms = short_pause_ms;
        }
        StdoutCapture out;
        QElapsedTimer clock;
        clock.start();
        // The Widget connects while it is being built, so the measured time covers the first
        // attempt, the pause and the fallback.
        Widget& w = f.make();
        const qint64 took = clock.elapsed();

        QVERIFY(w.monitor_socket);
        QCOMPARE(monitor_lines(out.lines()), expected_lines);
        QCOMPARE(w.ui->lab_upmachine_isconnect_2->styleSheet(), green_lamp);
        QVERIFY2(took >= least_ms, qPrintable(QString::number(took)));
        QVERIFY2(took < liveness_ms, qPrintable(QString::number(took)));
        QVERIFY(f.sim->wait_for(MonitorSimEvent::Message, 1, 10000));
        const std::vector<MonitorSimEvent> messages = f.sim->messages();
        QCOMPARE(codes_of(messages), QStringList{"6"});
        QCOMPARE(messages[0].bytes, QByteArray::fromHex("aa36bb"));
        // The simulator saw one connection in all: a failed first attempt must leave no trace
        // there.
        QCOMPARE(messages[0].connection, 1);
        QCOMPARE(f.sim->count(MonitorSimEvent::Connected), 1);
    }

    // A reconnect announces itself with "7", where start-up sends "6", and the notice has to
    // travel over the second connection.
    void reconnect_closes_the_earlier_link()
    {
        MonitorFixture f;
        QVERIFY(f.start_monitor());
        StdoutCapture out;
        Widget& w = f.make();
        QVERIFY(f.sim->wait_for(MonitorSimEvent::Message, 1, 10000));
        // Kept only to compare addresses; the reconnect gives this socket up, so it must not be
        // used afterwards.
        QTcpSocket* earlier = w.monitor_socket;
        QVERIFY(earlier);

        w.ui->btn_0to3_2->click();

        QVERIFY(w.monitor_socket);
        QVERIFY(w.monitor_socket != earlier);
        QVERIFY(f.sim->wait_for(MonitorSimEvent::Message, 2, 10000));
        std::vector<MonitorSimEvent> messages = f.sim->messages();
        QCOMPARE(codes_of(messages), (QStringList{"6", "7"}));
        QCOMPARE(messages[1].bytes, QByteArray::fromHex("aa37bb"));
        QCOMPARE(messages[1].connection, 2);
        QCOMPARE(monitor_lines(out.lines()), (QStringList{connected_line, connected_line}));

        // The first link ends before the second begins.
        QVERIFY(f.sim->wait_for(MonitorSimEvent::Disconnected, 1, 10000));
        // Positions in the event log, with -1 for not seen. As ended must be 0 or more, began >
        // ended also fails when the second connection is missing.
        int ended = -1;
        int began = -1;
        const std::vector<MonitorSimEvent> events = f.sim->events();
        for (int i = 0; i < int(events.size()); ++i) {
            if (events[i].kind == MonitorSimEvent::Disconnected && events[i].connection == 1)
                ended = i;
            if (events[i].kind == MonitorSimEvent::Connected && events[i].connection == 2)
                began = i;
        }
        QVERIFY(ended >= 0);
        QVERIFY(began > ended);
        QCOMPARE(f.sim->open_connections(), 1);

        // Commands now come over the new link and are answered there; the
        // earlier socket, deleted by now, reads nothing.
        QCOMPARE(f.sim->send_command('3'), sim_ok);
        QTRY_VERIFY_WITH_TIMEOUT(f.sim->count(MonitorSimEvent::LampTime) == 1, 10000);
        messages = f.sim->messages();
        QCOMPARE(messages.back().connection, 2);
        // One read line for one command: had the earlier socket still been attached, it could have
        // printed a second.
        QCOMPARE(out.lines().count("receive message from tellomir"), 1);
    }

    // A monitor that was up and goes away: its lamp turns yellow and the
    // console says so once; 重新连接 brings it back green.
    void a_monitor_lost_turns_its_lamp_yellow()
    {
        MonitorFixture f;
        QVERIFY(f.start_monitor());
        StdoutCapture out;
        Widget& w = f.make();
        QVERIFY(f.sim->wait_for(MonitorSimEvent::Message, 1, 10000));
        QCOMPARE(w.ui->lab_upmachine_isconnect_2->styleSheet(), green_lamp);
        QCOMPARE(f.sim->drop(), sim_ok);
        QTRY_COMPARE_WITH_TIMEOUT(w.ui->lab_upmachine_isconnect_2->styleSheet(),
                                  QString("QLabel{background-color: rgb(237, 212, 0);}"), 10000);
        QCOMPARE(out.lines().filter("*** the monitor is gone"),
                 QStringList{"*** the monitor is gone: its lamp is yellow; 重新连接 links it again ***"});
        w.ui->btn_0to3_2->click();
        QCOMPARE(w.ui->lab_upmachine_isconnect_2->styleSheet(), green_lamp);
    }

    // The rows differ in how the attempt fails and in whether a link existed before it.
    void reconnect_fails_data()
    {
        QTest::addColumn<QString>("monitor");
        QTest::newRow("after a link, now refused") << "linked";
        QTest::newRow("never linked, refused") << "absent";
        QTest::newRow("host drops the attempt") << "dropping";
    }
    void reconnect_fails()
    {
        QFETCH(QString, monitor);
        MonitorFixture f;
        DroppingPeer peer;
        if (monitor == "linked")
            QVERIFY(f.start_monitor());
        Widget& w = f.make();
        // Confirms the starting point: only the "linked" row enters the reconnect with a socket.
        QCOMPARE(w.monitor_socket != nullptr, monitor == "linked");
        if (monitor == "linked") {
            // The simulator keeps listening on 127.0.0.1; 127.0.0.2 refuses.
            plant.monitor_host = "127.0.0.2";
        } else if (monitor == "dropping") {
            QString why;
            QVERIFY2(peer.start(&why), qPrintable(why));
            // Set after the Widget is built, so start-up does not run into the dropping peer and
            // only the click is timed.
            plant.monitor_port = peer.port();
        }
        StdoutCapture out;
        QElapsedTimer clock;
        clock.start();

        w.ui->btn_0to3_2->click();

        const qint64 took = clock.elapsed();
        QCOMPARE(monitor_lines(out.lines()), QStringList{"connect to monitor failed"});
        QVERIFY(!w.monitor_socket);
        QVERIFY2(took < liveness_ms, qPrintable(QString::number(took)));
        if (monitor == "dropping") {
            // A refusal on loopback comes back at once, so a second or more shows that the click
            // sat out a hanging attempt.
            QVERIFY2(took >= 1000, qPrintable(QString::number(took)));
            QVERIFY(peer.nothing_received());
        }
        if (monitor == "linked") {
            // The earlier link is given up all the same; its lamp stays green.
            QVERIFY(f.sim->wait_for(MonitorSimEvent::Disconnected, 1, 10000));
            QCOMPARE(w.ui->lab_upmachine_isconnect_2->styleSheet(), green_lamp);
        }
        // No link: power-off sends the monitor nothing.
        w.ui->btn_exit->click();
        QCOMPARE(f.app.power.commands(), std::vector<std::string>{"poweroff"});
        // The start-up notice remains the only message; a power-off over a live link would have
        // added "4".
        if (monitor == "linked")
            QCOMPARE(codes_of(f.sim->messages()), QStringList{"6"});
    }

    void both_hosts_unreachable_data()
    {
        QTest::addColumn<bool>("dropping");
        QTest::newRow("refused") << false;
        QTest::newRow("dropped") << true;
    }
    void both_hosts_unreachable()
    {
        QFETCH(bool, dropping);
        MonitorFixture f;
        DroppingPeer peer;
        if (dropping) {
            QString why;
            QVERIFY2(peer.start(&why), qPrintable(why));
            plant.monitor_port = peer.port();
            plant.monitor_connect_timeout_ms = short_wait_ms;
        }
        plant.monitor_fallback_pause_ms = short_pause_ms;
        StdoutCapture out;
        QElapsedTimer clock;
        clock.start();
        Widget& w = f.make();
        const qint64 took = clock.elapsed();

        // Start-up went on to its end.
        QVERIFY(out.lines().contains(" hello tq ! "));
        QCOMPARE(monitor_lines(out.lines()), QStringList{retry_line});
        QVERIFY(!w.monitor_socket);
        QCOMPARE(w.ui->lab_upmachine_isconnect_2->styleSheet(), QString("background-color: rgb(186, 189, 182);"));
        const qint64 least = dropping ? 2 * short_wait_ms + short_pause_ms : short_pause_ms;
        QVERIFY2(took >= least, qPrintable(QString::number(took)));
        QVERIFY2(took < liveness_ms, qPrintable(QString::number(took)));

        w.ui->btn_exit->click();
        QCOMPARE(f.app.power.commands(), std::vector<std::string>{"poweroff"});
        QCOMPARE(monitor_lines(out.lines()), QStringList{retry_line});
        if (dropping)
            QVERIFY(peer.nothing_received());
    }
};

QTEST_MAIN(TestMonitorConnect)
#include "test_monitor_connect.moc"
