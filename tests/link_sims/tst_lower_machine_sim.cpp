/*
 * Tests LowerMachineSim over a real loopback connection, with the test playing the system: it
 * listens, and the simulator connects to it. A typical test starts a SystemSide, writes frames or
 * calls the simulator, waits for the resulting events and then compares what was recorded. The
 * simulator works on its own thread, so checks on what it received follow a wait with a time-out.
 * The test's own socket has no running event loop and moves its bytes inside the blocking calls.
 */
#include "lower_machine_sim.h"
#include "sim_socket.h"
#include "tiny_peer.h"

#include <QtTest>

#include <memory>

// A pattern that depends on position and seed: map 0 begins 0, 31, 62 and map 1 begins 17, 48, 79.
// It repeats every 253 bytes, so a lost or doubled piece shows unless its length is a multiple of
// 253. The seeds 0 to 99 used here give different maps.
static QByteArray test_map(int seed)
{
    QByteArray map(lower_valve_map_size, '\0');
    for (int i = 0; i < map.size(); ++i)
        map[i] = char((i * 31 + seed * 17) % 253);
    return map;
}

static QByteArray map_frame(int seed)
{
    // valve_map_frame gets a pointer without a length, so the map must have its full size and stay
    // alive during the call.
    const QByteArray map = test_map(seed);
    return valve_map_frame(reinterpret_cast<const uint8_t*>(map.constData()));
}

// The system's side: a server on a free loopback port and the link the
// simulated lower machine opened to it.
struct SystemSide {
    QTcpServer server;
    // Owned by server, so it is not deleted here.
    QTcpSocket* link = nullptr;
    // Declared last and so destroyed first: the simulator goes while the server and the link still
    // exist.
    std::unique_ptr<LowerMachineSim> sim;

    // Host and port of the given config are overwritten; its other settings reach the simulator
    // unchanged.
    bool start(LowerSimConfig config = LowerSimConfig())
    {
        // Port 0 lets the system pick a free port. The server has to listen before the config is
        // filled in, since the port is known only then.
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        config.host = "127.0.0.1";
        config.port = server.serverPort();
        sim = std::make_unique<LowerMachineSim>(config);
        if (sim->start() != sim_ok)
            return false;
        link = accept_one(server);
        // Both ends have to agree: accept_one shows that the server has the connection, and this
        // wait shows that the simulator has recorded it. Without the wait a test could give an
        // order before the simulator knows of its link.
        return link && sim->wait_for_connections(1, 5000);
    }
};

// Each test makes its own simulator, so recorded events and connection numbers start afresh.
class LowerMachineSimTest : public QObject {
    Q_OBJECT

private slots:
    void records_frames_in_order()
    {
        SystemSide system;
        QVERIFY(system.start());
        const QByteArray start_sequence =
            text_frame("sa", 120) + text_frame("sc", 5) + text_frame("sv", 9999) + start_frame();
        QVERIFY(write_through(*system.link, start_sequence));
        // A map in small pieces, then two maps and the stop in one write.
        const QByteArray first = map_frame(0);
        // Frames may arrive cut at any point, so the simulator has to join the pieces; mid()
        // shortens the last one to what is left.
        for (int at = 0; at < first.size(); at += 1000)
            QVERIFY(write_through(*system.link, first.mid(at, 1000)));
        // The opposite case: three frames may arrive in one read and must be told apart.
        QVERIFY(write_through(*system.link, map_frame(1) + map_frame(2) + stop_frame()));

        // Four frames of the start sequence, three maps and the stop make eight.
        QVERIFY(system.sim->wait_for_frames(8, 10000));
        const std::vector<QByteArray> expected = {"sa", "sc", "sv", "st", "da", "da", "da", "sp"};
        QCOMPARE(system.sim->commands(), expected);
        const std::vector<LowerSimEvent> frames = system.sim->frames();
        QCOMPARE(frames[0].payload, QByteArray("120"));
        QCOMPARE(frames[1].payload, QByteArray("5"));
        QCOMPARE(frames[2].payload, QByteArray("9999"));
        QCOMPARE(frames[3].payload, QByteArray(1, char(0xFF)));
        // The maps follow the four start frames, so map 0 is frame 4 and map 2 is frame 6.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(frames[4 + i].payload_size, lower_valve_map_size);
            QVERIFY2(frames[4 + i].payload == test_map(i), qPrintable(QString("map %1").arg(i)));
        }
        for (const LowerSimEvent& frame : frames)
            QCOMPARE(frame.connection, 1);
        // Looks at all events, the connection included, not just at the frames.
        QVERIFY(times_never_go_back(system.sim->events()));
        QCOMPARE(system.sim->count(LowerSimEvent::Malformed), 0);
    }

    void keeps_only_the_size_of_maps_when_asked()
    {
        SystemSide system;
        LowerSimConfig config;
        // Only the kept record loses the map bytes: on_event still receives the whole payload, and
        // payload_size still tells the length.
        config.keep_valve_maps = false;
        std::vector<QByteArray> seen;   // on_event runs on the simulator's thread
        std::mutex seen_mutex;
        config.on_event = [&](const LowerSimEvent& event) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            if (event.kind == LowerSimEvent::Frame)
                seen.push_back(event.payload);
        };
        QVERIFY(system.start(config));
        QVERIFY(write_through(*system.link, map_frame(4) + start_frame()));
        QVERIFY(system.sim->wait_for_frames(2, 10000));
        const std::vector<LowerSimEvent> frames = system.sim->frames();
        QVERIFY(frames[0].payload.isEmpty());
        QCOMPARE(frames[0].payload_size, lower_valve_map_size);
        // The setting concerns maps alone, so the payload of the start frame is kept.
        QCOMPARE(frames[1].payload, QByteArray(1, char(0xFF)));
        // The simulator's thread is still running and may call on_event, so seen is read under its
        // lock.
        std::lock_guard<std::mutex> lock(seen_mutex);
        QCOMPARE(int(seen.size()), 2);
        QVERIFY(seen[0] == test_map(4));
    }

    void reports_malformed_frames_and_goes_on()
    {
        SystemSide system;
        QVERIFY(system.start());
        // Faulty bytes and good frames alternate in one write. The simulator has to find the next
        // good frame after each fault, and two stray bytes in a row make one event, not two.
        QVERIFY(write_through(*system.link, QByteArray::fromHex("0102") + start_frame()
                                                + QByteArray::fromHex("aa00037370fffffebb") + stop_frame()));
        QVERIFY(system.sim->wait_for_frames(2, 5000));
        // wait_for_frames counts good frames only, so the malformed ones need a wait of their own.
        QVERIFY(system.sim->wait_for(LowerSimEvent::Malformed, 2, 5000));
        const std::vector<QByteArray> expected = {"st", "sp"};
        QCOMPARE(system.sim->commands(), expected);
        const std::vector<LowerSimEvent> malformed = system.sim->malformed();
        QCOMPARE(malformed[0].text, std::string("wrong start byte"));
        QCOMPARE(malformed[0].payload, QByteArray::fromHex("0102"));
        QCOMPARE(malformed[1].text, std::string("wrong trailer"));
        // The refused frame is kept whole, from its first byte to its last.
        QCOMPARE(malformed[1].payload, QByteArray::fromHex("aa00037370fffffebb"));
    }

    void error_bytes_arrive_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("one byte") << QByteArray::fromHex("01");
        QTest::newRow("eight bytes") << QByteArray::fromHex("0102030405060708");
    }

    void error_bytes_arrive()
    {
        QFETCH(QByteArray, bytes);
        SystemSide system;
        QVERIFY(system.start());
        QCOMPARE(system.sim->send_error(bytes), sim_ok);
        // TCP may deliver the eight bytes in pieces, so the read goes on until all are there or
        // time runs out. Hex keeps a failure message readable.
        QCOMPARE(read_exactly(*system.link, bytes.size()).toHex(), bytes.toHex());
        const std::vector<LowerSimEvent> sent = system.sim->events();
        // Nothing else happens on the link meanwhile, so the sent error must be the latest event.
        QCOMPARE(sent.back().kind, LowerSimEvent::ErrorSent);
        QCOMPARE(sent.back().payload, bytes);
    }

    void stall_piles_up_the_writers_bytes()
    {
        SystemSide system;
        LowerSimConfig config;
        // Both socket buffers are kept small so that the system cannot swallow the backlog: 100
        // frames of 32776 bytes are over 3 million bytes, far more than the two sizes asked for.
        config.receive_buffer_bytes = 4096;
        QVERIFY(system.start(config));
        system.link->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);
        QVERIFY(write_through(*system.link, start_frame()));
        // The start frame has to be in before the stall; it is the one frame that the count below
        // still expects.
        QVERIFY(system.sim->wait_for_frames(1, 5000));
        QCOMPARE(system.sim->stall(), sim_ok);

        const int maps = 100;
        // write() only queues the bytes in the socket object; they leave in the waits that follow.
        for (int i = 0; i < maps; ++i)
            system.link->write(map_frame(i));
        // Gives the socket up to half a second to push out what the system will take. What
        // bytesToWrite still reports after that is held back by the stalled reader.
        for (int i = 0; i < 20; ++i)
            system.link->waitForBytesWritten(25);
        QVERIFY2(system.link->bytesToWrite() > 0, "the stalled peer took everything");
        QCOMPARE(system.sim->count(LowerSimEvent::Frame), 1);

        QCOMPARE(system.sim->resume(), sim_ok);
        QElapsedTimer clock;
        clock.start();
        // The test thread has to keep sending while it waits. A plain wait_for_frames would block
        // the very thread that moves the queued bytes.
        while (system.sim->count(LowerSimEvent::Frame) < maps + 1 && clock.elapsed() < 60000)
            system.link->waitForBytesWritten(25);
        QVERIFY(system.sim->wait_for_frames(maps + 1, 5000));
        const std::vector<LowerSimEvent> frames = system.sim->frames();
        // Frame 0 is the start frame, so map i is frame i + 1. No map may be lost or reordered by
        // the stall.
        for (int i = 0; i < maps; ++i)
            QVERIFY2(frames[1 + i].payload == test_map(i), qPrintable(QString("map %1").arg(i)));
        QCOMPARE(system.sim->count(LowerSimEvent::Malformed), 0);
    }

    // A controller that takes its input at a steady pace: every map arrives,
    // in order, and never sooner than the pace allows.
    void a_paced_reader_takes_no_more_than_its_pace()
    {
        SystemSide system;
        LowerSimConfig config;
        config.receive_buffer_bytes = 4096;
        config.read_bytes_per_second = 500000;
        QVERIFY(system.start(config));
        system.link->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);
        QElapsedTimer clock;
        // Started before the first write, so the measured time covers the whole transfer.
        clock.start();
        const int maps = 20;
        for (int i = 0; i < maps; ++i)
            system.link->write(map_frame(i));
        while (system.sim->count(LowerSimEvent::Frame) < maps && clock.elapsed() < 30000)
            system.link->waitForBytesWritten(25);
        // Taken before the checks below, whose own time could otherwise hide a reader that was too
        // fast.
        const qint64 took_ms = clock.elapsed();
        QVERIFY(system.sim->wait_for_frames(maps, 5000));
        const std::vector<LowerSimEvent> frames = system.sim->frames();
        for (int i = 0; i < maps; ++i)
            QVERIFY2(frames[i].payload == test_map(i), qPrintable(QString("map %1").arg(i)));
        // 20 frames of 32776 bytes at 500000 bytes a second, less the 5000
        // bytes it may take at once: 1301 ms at the least.
        QVERIFY2(took_ms >= 1301, qPrintable(QString("%1 ms").arg(took_ms)));
    }

    void disconnects_and_reconnects_on_request()
    {
        SystemSide system;
        QVERIFY(system.start());
        QCOMPARE(system.sim->disconnect(), sim_ok);
        // waitForDisconnected returns false on a socket that is already unconnected, so the state
        // is asked first.
        QVERIFY(system.link->state() == QAbstractSocket::UnconnectedState || system.link->waitForDisconnected(5000));
        QVERIFY(!system.sim->is_connected());
        QCOMPARE(system.sim->send_error(QByteArray(1, char(1))), sim_not_connected);
        // After its own disconnect the simulator stays away until reconnect() is called. The wait
        // can show this only for 300 ms.
        QVERIFY2(!system.server.waitForNewConnection(300), "came back without being asked");

        QCOMPARE(system.sim->reconnect(), sim_ok);
        // system.link still points to the closed first connection, so the new one needs a pointer
        // of its own.
        QTcpSocket* second = accept_one(system.server);
        QVERIFY(second);
        // Connections are counted over the simulator's whole life, so the second one is awaited as
        // 2.
        QVERIFY(system.sim->wait_for_connections(2, 5000));
        QVERIFY(write_through(*second, stop_frame()));
        QVERIFY(system.sim->wait_for_frames(1, 5000));
        // Nothing was sent on the first link, so the first recorded frame must carry connection
        // number 2.
        QCOMPARE(system.sim->frames()[0].connection, 2);
        const std::vector<LowerSimEvent> gone = system.sim->of_kind(LowerSimEvent::Disconnected);
        QCOMPARE(int(gone.size()), 1);
        QCOMPARE(gone[0].text, std::string("closed by the lower machine"));
    }

    void reconnect_drops_a_live_link()
    {
        SystemSide system;
        QVERIFY(system.start());
        // No disconnect() comes first: reconnect() itself has to close the old link and open
        // another.
        QCOMPARE(system.sim->reconnect(), sim_ok);
        QVERIFY(system.link->waitForDisconnected(5000));
        QVERIFY(accept_one(system.server));
        QVERIFY(system.sim->wait_for_connections(2, 5000));
    }

    void comes_back_after_the_system_closes_data()
    {
        QTest::addColumn<bool>("reconnect_after_close");
        QTest::newRow("reconnecting") << true;
        QTest::newRow("staying away") << false;
    }

    void comes_back_after_the_system_closes()
    {
        QFETCH(bool, reconnect_after_close);
        SystemSide system;
        LowerSimConfig config;
        // Governs only what follows a close by the system; in both cases the Disconnected event
        // names the system as the side that closed.
        config.reconnect_after_close = reconnect_after_close;
        QVERIFY(system.start(config));
        system.link->close();
        QVERIFY(system.sim->wait_for(LowerSimEvent::Disconnected, 1, 5000));
        QCOMPARE(system.sim->of_kind(LowerSimEvent::Disconnected)[0].text, std::string("closed by the system"));
        if (reconnect_after_close) {
            QVERIFY(accept_one(system.server));
            QVERIFY(system.sim->wait_for_connections(2, 5000));
        } else {
            QVERIFY(!system.server.waitForNewConnection(300));
            QCOMPARE(system.sim->count(LowerSimEvent::Connected), 1);
        }
    }

    void stops_while_no_system_listens()
    {
        // Listening on port 0 and closing again yields a port number that was free a moment ago,
        // so the simulator finds nobody there.
        quint16 closed_port;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closed_port = probe.serverPort();
        }
        LowerSimConfig config;
        config.port = closed_port;
        LowerMachineSim sim(config);
        // start() succeeds although nobody answers: it reports that the simulator runs, not that
        // it is connected.
        QCOMPARE(sim.start(), sim_ok);
        QVERIFY(!sim.wait_for_connections(1, 200));
        // Must also end a simulator that never got a connection.
        sim.stop();
        QCOMPARE(sim.stall(100), sim_stopped);
        QCOMPARE(sim.count(LowerSimEvent::Connected), 0);
    }

    void stop_closes_the_link()
    {
        SystemSide system;
        QVERIFY(system.start());
        system.sim->stop();
        QVERIFY(system.link->waitForDisconnected(5000));
        // A stopped simulator answers sim_stopped, whereas a running one without a link answers
        // sim_not_connected.
        QCOMPARE(system.sim->send_error(QByteArray(1, char(1)), 100), sim_stopped);
    }

    void refuses_other_hosts_and_no_port_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // The first three rows have a usable port, so their refusal can only come from the host;
        // the last has a good host and fails for its port.
        QTest::newRow("any address") << "0.0.0.0" << 13452;
        QTest::newRow("any IPv6 address") << "::" << 13452;
        QTest::newRow("a name") << "example.invalid" << 13452;
        QTest::newRow("no port") << "127.0.0.1" << 0;
    }

    void refuses_other_hosts_and_no_port()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        LowerSimConfig config;
        config.host = host.toStdString();
        config.port = uint16_t(port);
        LowerMachineSim sim(config);
        QCOMPARE(sim.start(), sim_bad_request);
        // A refused start leaves the simulator as if stopped, so later orders get that answer.
        QCOMPARE(sim.stall(100), sim_stopped);
    }
};

// Sockets need only a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(LowerMachineSimTest)
#include "tst_lower_machine_sim.moc"
