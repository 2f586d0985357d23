/*
 * Runs the simulated monitor inside the test process, connects loopback clients as the system, and
 * checks both what crosses the link and what the simulator logs. SystemSide::start() gives a test
 * a link that both ends agree is up; the test then sends from one end and looks at the other.
 * Bytes a client writes are logged some time after the write, so a test first waits for the last
 * event it expects and only then reads the log. Connections are numbered from 1 in the order they
 * are accepted, and the number goes on rising after a drop.
 */
#include "monitor_sim.h"
#include "sim_socket.h"
#include "tiny_peer.h"

#include <QtTest>

#include <memory>

// The system's side: a client connected to the simulated monitor.
struct SystemSide {
    // Made in start(), because the configuration has to be there when the simulator is built. It
    // is declared before link, so link is destroyed first and the simulator outlives its client.
    std::unique_ptr<MonitorSim> sim;
    QTcpSocket link;

    bool start(MonitorSimConfig config = MonitorSimConfig())
    {
        sim = std::make_unique<MonitorSim>(config);
        if (sim->start() != sim_ok || sim->port() == 0)
            return false;
        link.connectToHost(QHostAddress::LocalHost, sim->port());
        // The kernel completes a connection before the program accepts it, so waitForConnected()
        // alone may return too early. Waiting for the simulator's own count as well lets a test
        // send at once without getting sim_not_connected.
        return link.waitForConnected(5000) && sim->wait_for_connections(1, 5000);
    }
};

// Turns events into short strings so that one comparison covers kind, value and order: code '6'
// gives "6", a lamp time of 3600 gives "lamp 3600".
static QStringList codes_of(const std::vector<MonitorSimEvent>& messages)
{
    QStringList codes;
    for (const MonitorSimEvent& message : messages)
        codes << (message.kind == MonitorSimEvent::LampTime ? QString("lamp %1").arg(message.seconds)
                                                            : QString(QChar(message.code)));
    return codes;
}

class MonitorSimTest : public QObject {
    Q_OBJECT

private slots:
    void records_messages_in_order()
    {
        SystemSide system;
        QVERIFY(system.start());
        QVERIFY(write_through(system.link, monitor_message('6')));
        // Two messages in one write here, then two more a byte at a time: the simulator has to
        // find where each message ends, whatever pieces the bytes arrive in.
        QVERIFY(write_through(system.link, monitor_message('1') + monitor_message('2')));
        const QByteArray last = monitor_message('4') + monitor_message('7');
        for (char c : last)
            QVERIFY(write_through(system.link, QByteArray(1, c)));
        QVERIFY(system.sim->wait_for(MonitorSimEvent::Message, 5, 5000));
        const std::vector<MonitorSimEvent> messages = system.sim->messages();
        // The extra parentheses keep the commas of the initialiser list from splitting the macro's
        // arguments.
        QCOMPARE(codes_of(messages), (QStringList{"6", "1", "2", "4", "7"}));
        QCOMPARE(messages[0].bytes, QByteArray::fromHex("aa36bb"));
        for (const MonitorSimEvent& message : messages)
            QCOMPARE(message.connection, 1);
        QVERIFY(times_never_go_back(system.sim->events()));
        QCOMPARE(system.sim->count(MonitorSimEvent::Garbage), 0);
    }

    void sends_what_it_is_asked_to_in_one_write_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("one digit") << QByteArray("1");
        QTest::newRow("a run of digits") << QByteArray("1234");
        QTest::newRow("framed digit") << QByteArray::fromHex("aa31bb");
        QTest::newRow("garbage") << QByteArray::fromHex("00ff7f80aabb");
    }

    void sends_what_it_is_asked_to_in_one_write()
    {
        QFETCH(QByteArray, bytes);
        SystemSide system;
        QVERIFY(system.start());
        QCOMPARE(system.sim->send(bytes), sim_ok);
        // One write arrives whole on loopback, as the system's four-byte read expects.
        QVERIFY(system.link.waitForReadyRead(5000));
        QCOMPARE(system.link.readAll().toHex(), bytes.toHex());
        // Read without a wait, so the Sent event has to be logged by the time the client has the
        // bytes. The whole call gives one event, not one for each byte.
        const std::vector<MonitorSimEvent> sent = system.sim->of_kind(MonitorSimEvent::Sent);
        QCOMPARE(int(sent.size()), 1);
        QCOMPARE(sent[0].bytes, bytes);
    }

    void takes_the_lamp_time_it_asked_for()
    {
        SystemSide system;
        QVERIFY(system.start());
        // Sending '3' is what makes the simulator accept a lamp time. The '1' that arrives before
        // the lamp time does not use up the request.
        QCOMPARE(system.sim->send_command('3'), sim_ok);
        QCOMPARE(read_exactly(system.link, 1), QByteArray("3"));
        QVERIFY(write_through(system.link, monitor_message('1') + lamp_time_message(3600)));
        QVERIFY(system.sim->wait_for(MonitorSimEvent::LampTime, 1, 5000));
        QCOMPARE(codes_of(system.sim->messages()), (QStringList{"1", "lamp 3600"}));
        // 3600 is 0x0e10 and travels as four bytes, lowest first: 10 0e 00 00 between aa and bb.
        QCOMPARE(system.sim->of_kind(MonitorSimEvent::LampTime)[0].bytes, QByteArray::fromHex("aa100e0000bb"));

        // Unasked, the same six bytes are garbage.
        QVERIFY(write_through(system.link, lamp_time_message(3600)));
        QVERIFY(system.sim->wait_for(MonitorSimEvent::Garbage, 1, 5000));
        QCOMPARE(system.sim->of_kind(MonitorSimEvent::Garbage)[0].bytes, QByteArray::fromHex("aa100e0000bb"));
    }

    void reports_garbage_and_goes_on()
    {
        SystemSide system;
        QVERIFY(system.start());
        QVERIFY(write_through(system.link, QByteArray::fromHex("010203") + monitor_message('2')));
        // Waiting for the message is enough: the garbage stands before it in the stream and is
        // logged first.
        QVERIFY(system.sim->wait_for(MonitorSimEvent::Message, 1, 5000));
        const std::vector<MonitorSimEvent> garbage = system.sim->of_kind(MonitorSimEvent::Garbage);
        QCOMPARE(int(garbage.size()), 1);
        QCOMPARE(garbage[0].bytes, QByteArray::fromHex("010203"));
        QCOMPARE(codes_of(system.sim->messages()), QStringList{"2"});
    }

    void floods()
    {
        SystemSide system;
        QVERIFY(system.start());
        // Each repetition is logged as its own Sent event, so the count below equals the second
        // argument.
        QCOMPARE(system.sim->flood("1", 1000), sim_ok);
        QCOMPARE(read_exactly(system.link, 1000), QByteArray(1000, '1'));
        QCOMPARE(system.sim->count(MonitorSimEvent::Sent), 1000);
    }

    void flood_into_a_system_that_does_not_read_times_out()
    {
        SystemSide system;
        MonitorSimConfig config;
        // Kept short because the test has to sit through the whole time-out.
        config.write_timeout_ms = 200;
        QVERIFY(system.start(config));
        // Nothing reads the link while flood() runs, so the kernel buffers fill.
        system.link.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        // 65536 bytes 1000 times over is about 65 MB, far more than the socket buffers hold, so a
        // write has to stall and run into the 200 ms limit. The failure is logged as one Problem,
        // not one for each block left unsent.
        QCOMPARE(system.sim->flood(QByteArray(65536, '2'), 1000), sim_timed_out);
        QCOMPARE(system.sim->count(MonitorSimEvent::Problem), 1);
        QCOMPARE(system.sim->drop(), sim_ok);   // still answering
    }

    void drops_and_accepts_again()
    {
        SystemSide system;
        QVERIFY(system.start());
        QCOMPARE(system.sim->drop(), sim_ok);
        // waitForDisconnected() returns false on a socket that is already unconnected, so the
        // state is looked at first.
        QVERIFY(system.link.state() == QAbstractSocket::UnconnectedState || system.link.waitForDisconnected(5000));
        QCOMPARE(system.sim->open_connections(), 0);
        // A running simulator without a client answers sim_not_connected; one that is not running
        // answers sim_stopped.
        QCOMPARE(system.sim->send_command('1'), sim_not_connected);
        QCOMPARE(system.sim->of_kind(MonitorSimEvent::Disconnected)[0].text, std::string("dropped by the monitor"));

        QTcpSocket again;
        again.connectToHost(QHostAddress::LocalHost, system.sim->port());
        QVERIFY(again.waitForConnected(5000));
        // The count covers the connections accepted so far, not the open ones: just one is open
        // now, yet 2 is reached.
        QVERIFY(system.sim->wait_for_connections(2, 5000));
        QCOMPARE(system.sim->send_command('2'), sim_ok);
        QCOMPARE(read_exactly(again, 1), QByteArray("2"));
        QVERIFY(write_through(again, monitor_message('7')));
        QVERIFY(system.sim->wait_for(MonitorSimEvent::Message, 1, 5000));
        QCOMPARE(system.sim->messages()[0].connection, 2);
    }

    void sends_to_the_newest_and_reads_every_link()
    {
        SystemSide system;
        QVERIFY(system.start());
        QTcpSocket newer;
        newer.connectToHost(QHostAddress::LocalHost, system.sim->port());
        QVERIFY(newer.waitForConnected(5000));
        QVERIFY(system.sim->wait_for_connections(2, 5000));
        QCOMPARE(system.sim->open_connections(), 2);

        QCOMPARE(system.sim->send_command('1'), sim_ok);
        QCOMPARE(read_exactly(newer, 1), QByteArray("1"));
        // Nothing may reach the older link, so a passing test spends the full 200 ms here.
        QVERIFY(!system.link.waitForReadyRead(200));

        QVERIFY(write_through(system.link, monitor_message('2')));
        QVERIFY(system.sim->wait_for(MonitorSimEvent::Message, 1, 5000));
        QCOMPARE(system.sim->messages()[0].connection, 1);
    }

    void sees_the_system_go()
    {
        SystemSide system;
        QVERIFY(system.start());
        system.link.close();
        QVERIFY(system.sim->wait_for(MonitorSimEvent::Disconnected, 1, 5000));
        // The text tells which end closed the link; after drop() it reads "dropped by the monitor"
        // instead.
        QCOMPARE(system.sim->of_kind(MonitorSimEvent::Disconnected)[0].text, std::string("closed by the system"));
        QCOMPARE(system.sim->open_connections(), 0);
    }

    void stop_closes_links_and_refuses_requests()
    {
        SystemSide system;
        QVERIFY(system.start());
        system.sim->stop();
        QVERIFY(system.link.state() == QAbstractSocket::UnconnectedState || system.link.waitForDisconnected(5000));
        QCOMPARE(system.sim->send_command('1', 100), sim_stopped);
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, system.sim->port());
        QVERIFY(!late.waitForConnected(1000));
    }

    void refuses_a_port_in_use_and_other_hosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("port_in_use");
        QTest::newRow("port in use") << "127.0.0.1" << true;
        QTest::newRow("any address") << "0.0.0.0" << false;
        QTest::newRow("a name") << "example.invalid" << false;
    }

    void refuses_a_port_in_use_and_other_hosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, port_in_use);
        QTcpServer taken;
        // The server has to stay listening through start() so that its port is really in use. The
        // host rows ask for port 0, so there only the host can be the cause of the refusal.
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        MonitorSimConfig config;
        config.host = host.toStdString();
        config.port = port_in_use ? taken.serverPort() : 0;
        MonitorSim sim(config);
        std::string error;
        QCOMPARE(sim.start(&error), sim_bad_request);
        QVERIFY(!error.empty());
        // A failed start() leaves the simulator stopped, and a request is still answered.
        QCOMPARE(sim.send_command('1', 100), sim_stopped);
    }
};

QTEST_GUILESS_MAIN(MonitorSimTest)
#include "tst_monitor_sim.moc"
