// Who may be the lower machine: with the lower machine's addresses set, a
// client from elsewhere takes no valve map and restarts nothing, and only
// the same address replaces a connected lower machine.
#include "lower_fixture.h"
#include "plant.h"

#include <QPointer>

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
        QTRY_COMPARE(count_prefix(out.lines(), "*** connection from 127.0.0.2 refused"), 5);
        pump_for(100);
        QVERIFY(!out.lines().contains(">>> receive error >>>"));
        QVERIFY(!out.lines().contains("restart success"));
        QCOMPARE(lower->count(LowerSimEvent::Disconnected), 0);
        // The lower machine's own report still restarts the run.
        QCOMPARE(lower->send_error("E"), sim_ok);
        QTRY_VERIFY(out.lines().contains("restart success"));
        w.running = false;
    }

    // Both addresses allowed: a second controller waits until the first is
    // gone, and the first replaces itself at once (after its own reboot).
    void only_the_same_address_replaces_a_connected_lower_machine()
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
        QTRY_VERIFY(out.lines().contains(
            "*** connection from 127.0.0.3 refused: the lower machine at 127.0.0.1 is still connected ***"));
        QCOMPARE(other.drain(5000), QByteArray());

        auto again = connect_lower_machine(w, once);
        QVERIFY(again);
        QTRY_COMPARE(first->count(LowerSimEvent::Disconnected), 1);
        send_map(w, 1);
        QTRY_COMPARE(again->count(LowerSimEvent::Frame), 1);

        again->stop();
        QTRY_VERIFY(w.lower_socket->state() != QAbstractSocket::ConnectedState);
        Client next(w, "127.0.0.3");
        QVERIFY(next.bound);
        QTRY_VERIFY(w.lower_socket->peerAddress().toString().endsWith("127.0.0.3"));
        send_map(w, 2);
        QByteArray got;
        QTRY_VERIFY((got += next.socket.readAll()).size() >= lower_valve_map_frame_size);
        QCOMPARE(got.mid(5, lower_valve_map_size), test_valve_map(2));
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
