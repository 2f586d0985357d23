// Who may be the lower machine: with the lower machine's addresses set, a
// client from elsewhere takes no valve map and restarts nothing; a list that
// cannot be read lets nobody in; the newest allowed connection replaces the
// lower machine, as often as the limit allows; refusals are summed up.
#include "lower_fixture.h"
#include "settings/plant.h"

#include <QPointer>
#include <QRegularExpression>

#include <memory>

static const QString new_line = "new connection to lower machine!";

// A client of the Widget's server from a chosen loopback address.
struct Client {
    explicit Client(Widget& w, const QString& from)
    {
        socket.bind(QHostAddress(from));
        socket.connectToHost(QHostAddress::LocalHost, w.tcp_server->serverPort());
        bound = socket.waitForConnected(5000);
    }
    // Everything received until the peer closes or `ms` pass.
    QByteArray drain(int ms)
    {
        QByteArray got;
        pump_until([&] {
            got += socket.readAll();
            return socket.state() != QAbstractSocket::ConnectedState;
        }, ms);
        return got + socket.readAll();
    }
    QTcpSocket socket;
    bool bound = false;
};

class TestLowerAdmission : public QObject {
    Q_OBJECT
private slots:
    void a_stranger_takes_no_map_and_leaves_the_lower_machine_connected()
    {
        AppFixture app;
        plant.lower_machine_addresses = {"127.0.0.1"};
        Widget& w = app.make();
        StdoutCapture out;
        auto lower = connect_lower_machine(w);
        QVERIFY(lower);
        QPointer<QTcpSocket> taken = w.lower_socket;

        Client stranger(w, "127.0.0.2");
        QVERIFY(stranger.bound);
        QTRY_VERIFY(out.lines().contains("*** connection from 127.0.0.2 refused: not a lower-machine address ***"));
        send_map(w, 7);
        QTRY_COMPARE(lower->count(LowerSimEvent::Frame), 1);
        QCOMPARE(lower->frames()[0].payload, test_valve_map(7));
        QCOMPARE(stranger.drain(5000), QByteArray());
        QCOMPARE(stranger.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(w.lower_socket, taken.data());
        QCOMPARE(lower->count(LowerSimEvent::Disconnected), 0);
    }

    void bytes_from_a_stranger_restart_nothing()
    {
        AppFixture app;
        plant.lower_machine_addresses = {"127.0.0.1"};
        Widget& w = app.make();
        auto lower = connect_lower_machine(w);
        QVERIFY(lower);
        w.running = true;
        StdoutCapture out;
        for (int i = 0; i < 5; ++i) {
            Client stranger(w, "127.0.0.2");
            stranger.socket.write("E");
            stranger.socket.flush();
            stranger.drain(5000);
        }
        // One line at once, the rest in one line once it is quiet.
        const QRegularExpression summary("^\\*\\*\\* 4 more connections refused in \\d+ s \\(4 not from a "
                                         "lower-machine address\\); 5 refused since start \\*\\*\\*$");
        QTRY_VERIFY_WITH_TIMEOUT(out.lines().filter(summary).size() == 1, 10000);
        QCOMPARE(count_prefix(out.lines(), "*** connection from 127.0.0.2 refused: not a lower-machine address"), 1);
        QCOMPARE(count_prefix(out.lines(), "*** "), 2);
        pump_for(100);
        QVERIFY(!out.lines().contains(">>> receive error >>>"));
        QVERIFY(!out.lines().contains("restart success"));
        QCOMPARE(lower->count(LowerSimEvent::Disconnected), 0);
        // The lower machine's own report still restarts the run.
        QCOMPARE(lower->send_error("E"), sim_ok);
        QTRY_VERIFY(out.lines().contains("restart success"));
        w.running = false;
    }

    // Both addresses allowed: the newest connection takes the link, from
    // either, and a stalled or stale one keeps nobody out.
    void the_newest_allowed_connection_replaces()
    {
        AppFixture app;
        plant.lower_machine_addresses = {"127.0.0.1", "127.0.0.3"};
        Widget& w = app.make();
        StdoutCapture out;
        LowerSimConfig once;
        once.reconnect_after_close = false;
        auto first = connect_lower_machine(w, once);
        QVERIFY(first);

        Client other(w, "127.0.0.3");
        QVERIFY(other.bound);
        QTRY_VERIFY(w.lower_socket->peerAddress().toString().endsWith("127.0.0.3"));
        QTRY_COMPARE(first->count(LowerSimEvent::Disconnected), 1);
        send_map(w, 2);
        QByteArray got;
        QTRY_VERIFY((got += other.socket.readAll()).size() >= lower_valve_map_frame_size);
        QCOMPARE(got.mid(5, lower_valve_map_size), test_valve_map(2));
        QCOMPARE(first->count(LowerSimEvent::Frame), 0);

        auto again = connect_lower_machine(w, once);
        QVERIFY(again);
        QTRY_COMPARE(other.socket.state(), QAbstractSocket::UnconnectedState);
        send_map(w, 3);
        QTRY_COMPARE(again->count(LowerSimEvent::Frame), 1);
        QCOMPARE(again->frames()[0].payload, test_valve_map(3));
        QCOMPARE(count_prefix(out.lines(), "*** "), 0);
    }

    // Connections held open from an allowed address, 20 a second: three
    // take the link at once, then one every 2 s; the rest are refused,
    // counted and said in two lines; the lower machine is the last taken.
    void a_flood_of_replacements_is_limited()
    {
        AppFixture app;
        plant.lower_machine_addresses = {"127.0.0.1", "127.0.0.3"};
        Widget& w = app.make();
        StdoutCapture out;
        LowerSimConfig once;
        once.reconnect_after_close = false;
        auto lower = connect_lower_machine(w, once);
        QVERIFY(lower);
        std::vector<std::unique_ptr<Client>> flood;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 20; ++i) {
            flood.push_back(std::make_unique<Client>(w, "127.0.0.3"));
            QVERIFY(flood.back()->bound);
            pump_for(50);
        }
        QTRY_COMPARE(count_prefix(out.lines(), "new connection to lower machine!"), 1 + 20);
        const qint64 flood_ms = clock.elapsed();
        // Those refused are closed by us; those taken stay until replaced.
        const auto closed = [&] {
            int n = 0;
            for (auto& c : flood) {
                c->socket.readAll();
                n += c->socket.state() == QAbstractSocket::UnconnectedState ? 1 : 0;
            }
            return n;
        };
        QTRY_VERIFY(closed() == 19);
        int holder = -1;
        for (size_t i = 0; i < flood.size(); ++i)
            if (flood[i]->socket.state() == QAbstractSocket::ConnectedState)
                holder = int(i);
        QVERIFY(holder >= 2);
        QCOMPARE(w.lower_socket->peerPort(), flood[size_t(holder)]->socket.localPort());
        QTRY_VERIFY_WITH_TIMEOUT(!out.lines().filter(QRegularExpression("^\\*\\*\\* \\d+ more connections? refused")).isEmpty(),
                                 10000);
        const QStringList said = out.lines().filter(QRegularExpression("^\\*\\*\\* "));
        QCOMPARE(said.size(), 2);
        QCOMPARE(said[0], QString("*** connection from 127.0.0.3 refused: the lower-machine link changed hands too "
                                  "often (at most 3 at once, then one every 2 s) ***"));
        const QRegularExpressionMatch m =
            QRegularExpression("^\\*\\*\\* (\\d+) more connections? refused in \\d+ s \\((\\d+) over the replacement "
                               "limit\\); (\\d+) refused since start \\*\\*\\*$").match(said[1]);
        QVERIFY2(m.hasMatch(), qPrintable(said[1]));
        const int refused = m.captured(3).toInt();
        QCOMPARE(m.captured(1).toInt(), refused - 1);
        // The burst, and one more for each 2 s the flood lasted.
        const int accepted = 20 - refused;
        QVERIFY2(accepted >= 3 && accepted <= 3 + int(flood_ms / 2000) + 1,
                 qPrintable(QString("%1 taken in %2 ms").arg(accepted).arg(flood_ms)));
        QVERIFY(holder >= accepted - 1);
    }

    // A list that was set but cannot be read: nobody is taken, the lamp is
    // red and stays red when maps find no lower machine.
    void an_unreadable_list_refuses_everyone()
    {
        AppFixture app;
        plant.lower_machine_addresses.clear();
        plant.lower_machine_addresses_fault = "cannot read ./endpoints (not a regular file: Invalid argument)";
        Widget& w = app.make();
        StdoutCapture out;
        const QString red = "QLabel{background-color: rgb(255, 0, 0);}";
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), red);
        Client first(w, "127.0.0.1");
        QVERIFY(first.bound);
        QCOMPARE(first.drain(5000), QByteArray());
        QCOMPARE(first.socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!w.lower_socket);
        QCOMPARE(out.lines().filter(QRegularExpression("^\\*\\*\\* ")),
                 QStringList{"*** connection from 127.0.0.1 refused: the lower machine's addresses cannot be read "
                             "(cannot read ./endpoints (not a regular file: Invalid argument)) ***"});
        w.running = true;
        send_map(w, 1);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), red);
        w.running = false;
        plant.lower_machine_addresses_fault.clear();
    }

    void without_addresses_every_connection_is_taken()
    {
        AppFixture app;
        plant.lower_machine_addresses.clear();
        Widget& w = app.make();
        StdoutCapture out;
        auto lower = connect_lower_machine(w);
        QVERIFY(lower);
        Client other(w, "127.0.0.2");
        QVERIFY(other.bound);
        QTRY_VERIFY(w.lower_socket->peerAddress().toString().endsWith("127.0.0.2"));
        QCOMPARE(count_prefix(out.lines(), "*** "), 0);
    }
};

QTEST_MAIN(TestLowerAdmission)
#include "test_lower_admission.moc"
