// The two simulator programs, run as separate processes against a tiny
// peer in the test: their output lines and control lines.

#include "links/lower_frames.h"
#include "links/monitor_messages.h"
#include "tiny_peer.h"
#include "valve_map_file.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

// Reads output lines until one matches, or timeout_ms passes; the match or "".
static QString wait_for_line(QProcess& process, const QString& pattern, QStringList* seen, int timeout_ms = 10000)
{
    // Lines that do not match are used up too and stay only in seen, so a test has to wait for
    // lines in the order the program prints them.
    const QRegularExpression expression(pattern);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            seen->append(line);
            if (expression.match(line).hasMatch())
                return line;
        }
        // Checked only after the lines at hand have been read. A program that has already ended
        // can therefore still have its last output matched, which the SIGTERM test needs for
        // "quit".
        if (clock.elapsed() > timeout_ms || process.state() == QProcess::NotRunning)
            return QString();
        // Waits in slices of 100 ms so that the deadline and the end of the process are noticed
        // soon.
        process.waitForReadyRead(100);
    }
}

// A control line, handed over before the test blocks on anything else.
static void control(QProcess& process, const char* line)
{
    // QProcess holds written data until an event loop or one of its own wait calls runs. A test
    // that went straight on to wait for a socket would leave the line unsent.
    process.write(line);
    process.write("\n");
    process.waitForBytesWritten(5000);
}

static bool quit(QProcess& process)
{
    control(process, "quit");
    // The exit code means something only after a normal exit, so the status is tested first.
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Seconds with six decimals and a blank, as in "12345.678901 frame sa 120". The leading ^ ties
// each pattern built on it to the start of the line.
static const QString stamp = "^\\d+\\.\\d{6} ";

class SimProgramsTest : public QObject {
    Q_OBJECT

private slots:
    void lower_machine_program()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString maps_path = dir.filePath("maps");
        // Here the test is the server and the program the client, the reverse of the monitor.
        // Listening comes first so that there is a port number to hand over and the program finds
        // someone to connect to.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QProcess program;
        program.start(LOWER_MACHINE_SIM, {"--port", QString::number(server.serverPort()), "--maps", maps_path});
        QVERIFY(program.waitForStarted(5000));
        QTcpSocket* link = accept_one(server, 10000);
        QVERIFY(link);

        QByteArray map(lower_valve_map_size, '\0');
        for (int i = 0; i < map.size(); ++i)
            map[i] = char(i * 3);
        // Three good frames and a broken one in a single write. The last has length 3, command
        // 7370 and payload ff, but ends in fffebb where ffffbb is due, so the program reports its
        // nine bytes as malformed.
        QVERIFY(write_through(*link, text_frame("sa", 120) + valve_map_frame(reinterpret_cast<const uint8_t*>(map.constData()))
                                         + start_frame() + QByteArray::fromHex("aa00037370fffffebb")));
        QStringList seen;
        QVERIFY(!wait_for_line(program, stamp + "frame sa 120$", &seen).isEmpty());
        QVERIFY(!wait_for_line(program, stamp + "frame da \\[32768 bytes\\]$", &seen).isEmpty());
        QVERIFY(!wait_for_line(program, stamp + "frame st \\[1 byte ff\\]$", &seen).isEmpty());
        QVERIFY(!wait_for_line(program, stamp + "malformed wrong trailer \\[9 bytes aa00037370fffffebb\\]$", &seen).isEmpty());

        // Without an argument the program sends the single byte 01; with hex digits it sends those
        // bytes.
        control(program, "error");
        QCOMPARE(read_exactly(*link, 1).toHex(), QByteArray("01"));
        control(program, "error 0102030405060708");
        QCOMPARE(read_exactly(*link, 8).toHex(), QByteArray("0102030405060708"));
        // An unknown control line is reported and does not end the program, as the steps after it
        // show.
        control(program, "bogus");
        QVERIFY(!wait_for_line(program, stamp + "control bogus failed: unknown$", &seen).isEmpty());
        control(program, "disconnect");
        QVERIFY(link->state() == QAbstractSocket::UnconnectedState || link->waitForDisconnected(5000));
        QVERIFY(!wait_for_line(program, stamp + "disconnected 1 closed by the lower machine$", &seen).isEmpty());
        control(program, "reconnect");
        QVERIFY(accept_one(server, 10000));
        QVERIFY(!wait_for_line(program, stamp + "connected 2$", &seen).isEmpty());
        // On failure the lines read so far are printed, which is the only view of what the other
        // process did.
        QVERIFY2(quit(program), qPrintable(seen.join('\n')));

        // Read only after the program has ended, so that nothing is still being written. One da
        // frame was sent, hence one record with index 0.
        std::vector<SavedValveMap> maps;
        std::string error;
        QCOMPARE(read_saved_valve_maps(maps_path.toStdString(), &maps, &error), 0);
        QCOMPARE(int(maps.size()), 1);
        QCOMPARE(maps[0].index, 0u);
        QVERIFY(maps[0].time_ns > 0);
        QVERIFY(maps[0].map == map);
    }

    void lower_machine_program_writes_a_log_file()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QProcess program;
        program.start(LOWER_MACHINE_SIM, {"--port", QString::number(server.serverPort()), "--log", dir.filePath("log")});
        QVERIFY(program.waitForStarted(5000));
        QTcpSocket* link = accept_one(server, 10000);
        QVERIFY(link);
        QVERIFY(write_through(*link, stop_frame()));
        QElapsedTimer clock;
        clock.start();
        QFile log(dir.filePath("log"));
        QByteArray text;
        // The file belongs to another process, so it is opened afresh each turn until the line
        // shows up. It has to exist by the first turn: a failed open ends the test, not just the
        // turn.
        while (!text.contains("frame sp") && clock.elapsed() < 10000) {
            QTest::qWait(20);
            QVERIFY(log.open(QIODevice::ReadOnly));
            text = log.readAll();
            log.close();
        }
        QVERIFY2(text.contains(" frame sp [1 byte ff]\n"), text.constData());
        QVERIFY(quit(program));
        // With --log nothing goes to standard output. Checked after the program has quit, so the
        // whole run is covered.
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    }

    void lower_machine_program_refuses_other_hosts()
    {
        QProcess program;
        // No peer and no control line are involved: the program has to end by itself, with code 2.
        program.start(LOWER_MACHINE_SIM, {"--host", "0.0.0.0", "--port", "13452"});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 2);
    }

    void monitor_program()
    {
        QProcess program;
        // Port 0 lets the system choose a free port, so the real one has to be taken from the
        // "listening" line.
        program.start(MONITOR_SIM, {"--port", "0"});
        QVERIFY(program.waitForStarted(5000));
        QStringList seen;
        const QString listening = wait_for_line(program, stamp + "listening 127\\.0\\.0\\.1:\\d+$", &seen);
        QVERIFY(!listening.isEmpty());
        const quint16 port = quint16(listening.section(':', -1).toUInt());
        QVERIFY(port != 0);

        QTcpSocket link;
        link.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(link.waitForConnected(5000));
        QVERIFY(!wait_for_line(program, stamp + "connected 1$", &seen).isEmpty());
        // The stray 01 comes straight after a complete message and has to get a garbage line of
        // its own.
        QVERIFY(write_through(link, monitor_message('6') + QByteArray::fromHex("01")));
        QVERIFY(!wait_for_line(program, stamp + "message 1 6 aa36bb$", &seen).isEmpty());
        QVERIFY(!wait_for_line(program, stamp + "garbage 1 \\[1 bytes 01\\]$", &seen).isEmpty());

        // The lamp time below is accepted only because this '3' asked for it.
        control(program, "send 3");
        QCOMPARE(read_exactly(link, 1), QByteArray("3"));
        QVERIFY(write_through(link, lamp_time_message(3600)));
        QVERIFY(!wait_for_line(program, stamp + "lamp 1 3600 aa100e0000bb$", &seen).isEmpty());

        control(program, "send 1234");
        QCOMPARE(read_exactly(link, 4), QByteArray("1234"));
        control(program, "raw aa31bb");
        QCOMPARE(read_exactly(link, 3).toHex(), QByteArray("aa31bb"));
        // The first argument is hex and the second a count: byte 31, the digit '1', five times.
        control(program, "flood 31 5");
        QCOMPARE(read_exactly(link, 5), QByteArray("11111"));
        // Only the number of bytes is checked, as no particular content is asked for.
        control(program, "garbage 7");
        QCOMPARE(read_exactly(link, 7).size(), 7);
        // Bad hex in a known command gets the same "unknown" answer as a command that does not
        // exist.
        control(program, "raw zz");
        QVERIFY(!wait_for_line(program, stamp + "control raw zz failed: unknown$", &seen).isEmpty());
        control(program, "drop");
        QVERIFY(link.state() == QAbstractSocket::UnconnectedState || link.waitForDisconnected(5000));
        QVERIFY(!wait_for_line(program, stamp + "disconnected 1 dropped by the monitor$", &seen).isEmpty());
        control(program, "send 1");
        QVERIFY(!wait_for_line(program, stamp + "control send 1 failed: not connected$", &seen).isEmpty());
        QVERIFY2(quit(program), qPrintable(seen.join('\n')));
    }

    void monitor_program_stops_on_sigterm()
    {
        QProcess program;
        program.start(MONITOR_SIM, {"--port", "0"});
        QVERIFY(program.waitForStarted(5000));
        QStringList seen;
        QVERIFY(!wait_for_line(program, stamp + "listening ", &seen).isEmpty());
        program.closeWriteChannel();   // no control lines: keeps running
        QVERIFY(!program.waitForFinished(300));
        // Sends SIGTERM on Unix. Exit code 0 and the "quit" line show that the program ended in
        // order and was not simply killed.
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(!wait_for_line(program, stamp + "quit$", &seen).isEmpty());
    }
};

QTEST_GUILESS_MAIN(SimProgramsTest)
#include "tst_sim_programs.moc"
