#include "app_fixture.h"

#include "settings/plant.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

class TestPower : public QObject {
    Q_OBJECT
private slots:
    void sequences_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("with_monitor");
        // The pause before the command: the machine's own second once (0: the
        // record's default left alone), a short one otherwise.
        QTest::addColumn<int>("pause_ms");
        QTest::newRow("power off") << "btn_exit" << "poweroff" << true << 0;
        QTest::newRow("reboot") << "btn_exit_2" << "reboot" << true << 20;
        QTest::newRow("power off, no monitor") << "btn_exit" << "poweroff" << false << 20;
    }
    void sequences()
    {
        QFETCH(QString, button);
        QFETCH(QString, command);
        QFETCH(bool, with_monitor);
        QFETCH(int, pause_ms);
        AppFixture app;
        // A row with 0 takes the pause of a fresh PlantEndpoints, whatever the fixture has put
        // into plant, and the time check then expects at least 1000 ms.
        plant.shut_down_pause_ms = pause_ms ? pause_ms : PlantEndpoints().shut_down_pause_ms;
        if (!pause_ms)
            pause_ms = 1000;
        Widget& w = app.make();

        // The monitor and the lower machine on loopback; their own links come
        // with their subsystems, so the sockets are handed in here.
        QTcpServer monitor;
        QVERIFY(monitor.listen(QHostAddress::LocalHost, 0));
        QTcpSocket* monitor_end = nullptr;
        if (with_monitor) {
            w.monitor_socket = new QTcpSocket;
            w.monitor_socket->connectToHost(QHostAddress::LocalHost, monitor.serverPort());
            QVERIFY(w.monitor_socket->waitForConnected(5000));
            QVERIFY(monitor.waitForNewConnection(5000));
            monitor_end = monitor.nextPendingConnection();
        }
        QTcpSocket lower;
        lower.connectToHost(QHostAddress::LocalHost, w.tcp_server->serverPort());
        QVERIFY(lower.waitForConnected(5000));
        // The Widget takes the connection in the event loop; a click before that would leave it no
        // lower socket to close.
        QTRY_VERIFY(w.lower_socket != nullptr);

        QElapsedTimer clock;
        std::vector<qint64> command_times;
        auto record = plant.run_shell_command;
        plant.run_shell_command = [&](const std::string& c) {
            command_times.push_back(clock.elapsed());
            return record(c);
        };
        clock.start();
        w.findChild<QAbstractButton*>(button)->click();

        QCOMPARE(app.power.commands(), std::vector<std::string>{command.toStdString()});
        QVERIFY(command_times.at(0) >= pause_ms);
        if (monitor_end) {
            // TCP may deliver the bytes in pieces and readAll() takes just what has arrived, so
            // all three are awaited first.
            QTRY_COMPARE(monitor_end->bytesAvailable(), qint64(3));
            QCOMPARE(monitor_end->readAll(), QByteArray("\xAA\x34\xBB", 3));
        }
        QTRY_COMPARE(lower.state(), QAbstractSocket::UnconnectedState);
    }
};

QTEST_MAIN(TestPower)
#include "test_power.moc"
