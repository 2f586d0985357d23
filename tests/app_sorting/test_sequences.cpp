// Requests that reach the program while the start sequence lets pending
// events through: a tap on stop, a second start, the monitor's commands.
#include "sorting_plant.h"

#include "camera/camera.h"

#include <QMouseEvent>
#include <QTcpSocket>

enum class During { stop_tap, second_start, monitor_start, monitor_stop, monitor_power_off };
// Needed for During to be a test column and to be read back with QFETCH.
Q_DECLARE_METATYPE(During)

// A press and a release, queued as the window system queues a tap.
static void post_tap(QWidget* button)
{
    // Posted events wait until the event loop next runs, which here is inside the start sequence.
    // postEvent() takes ownership of them, so they must come from new. The release names no held
    // buttons, because the left one is already up by then.
    const QPoint centre = button->rect().center();
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, centre, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, centre, Qt::LeftButton,
                                                        Qt::NoButton, Qt::NoModifier));
}

class TestSequences : public QObject {
    Q_OBJECT
private slots:
    void request_during_start_data()
    {
        QTest::addColumn<During>("during");
        QTest::addColumn<bool>("ends_stopped");
        QTest::addColumn<QStringList>("monitor_after_start");
        // The rows are shared out over two programs that run side by side.
        if (qstrcmp(SEQUENCE_ROWS, "panel") == 0) {
            // The first "6" belongs to the time before the start: the slot waits for one message
            // before it presses the button.
            QTest::newRow("stop tapped") << During::stop_tap << true << QStringList{"6", "1", "2"};
            QTest::newRow("second start") << During::second_start << false << QStringList{"6", "1"};
        } else {
            QTest::newRow("monitor '1'") << During::monitor_start << false << QStringList{"6", "1"};
            QTest::newRow("monitor '2'") << During::monitor_stop << true << QStringList{"6", "1", "2"};
            QTest::newRow("monitor '4'") << During::monitor_power_off << true << QStringList{"6", "1", "2", "4"};
        }
    }

    void request_during_start()
    {
        QFETCH(During, during);
        QFETCH(bool, ends_stopped);
        QFETCH(QStringList, monitor_after_start);
        Plant p(Monitor::present);
        // A failed check in the constructor returns from the constructor alone, so the slot has to
        // ask whether the plant was completed.
        QVERIFY(p.ready);
        Widget& w = *p.app.widget;
        QVERIFY(w.monitor_socket);
        QVERIFY(p.monitor->wait_for(MonitorSimEvent::Message, 1, 10000));
        w.show_page(1);

        // Each request is seen to arrive before the start is over.
        bool arrived = false;
        bool start_over = false;
        // Stays false if the request is never delivered, and is set to false if it comes only
        // after the start has returned.
        auto arrive = [&] { arrived = !start_over; };
        // The watches end with this row's flags.
        QObject watches;
        StdoutCapture out;
        switch (during) {
        case During::stop_tap:
            connect(w.ui->btn_stop, &QPushButton::clicked, &watches, arrive);
            post_tap(w.ui->btn_stop);
            break;
        case During::second_start:
            // Calls the slot directly, since click() does nothing on a button that the start has
            // already disabled.
            QMetaObject::invokeMethod(&watches, [&] {
                arrive();
                w.On_btn_start_clicked();
            }, Qt::QueuedConnection);
            break;
        case During::monitor_start:
        case During::monitor_stop:
        case During::monitor_power_off: {
            const char command = during == During::monitor_start ? '1' : during == During::monitor_stop ? '2' : '4';
            QCOMPARE(p.monitor->send_command(command), sim_ok);
            // The command must lie unread in the socket when the start begins. Waiting with the
            // event loop would let it be taken too early, before the watch below is connected.
            QVERIFY(bytes_waiting(w.monitor_socket->socketDescriptor(), 10000));
            connect(w.monitor_socket, &QTcpSocket::readyRead, &watches, arrive);
            break;
        }
        }
        // Returns once the whole start is over, including the requests delivered within it, so
        // start_over turns true only after that.
        w.ui->btn_start->click();
        start_over = true;
        QVERIFY(arrived);

        QCOMPARE(w.running, !ends_stopped);
        QCOMPARE(w.ui->btn_start->isEnabled(), ends_stopped);
        QCOMPARE(w.ui->btn_stop->isEnabled(), !ends_stopped);
        QCOMPARE(w.ui->btn_1to2->isEnabled(), ends_stopped);
        QCOMPARE(w.ui->btn_black->isEnabled(), ends_stopped);
        QCOMPARE(w.ui->lab_info->text(), QString(ends_stopped ? "停止" : "开始"));
        QCOMPARE(camera->acquiring(), !ends_stopped);
        // A stop that arrives during the start does not cut it short: all five start writes come
        // first, then the five of the stop.
        QCOMPARE(p.coil_writes(), ends_stopped ? auto_start_then_stop : auto_start);
        QTRY_COMPARE_WITH_TIMEOUT(monitor_codes(*p.monitor), monitor_after_start, 10000);
        if (during == During::monitor_power_off)
            QCOMPARE(p.app.power.commands(), std::vector<std::string>{"poweroff"});
        else
            QVERIFY(p.app.power.commands().empty());

        // Whatever was left running stops from its button, as usual.
        if (!ends_stopped) {
            w.ui->btn_stop->click();
            QVERIFY(!w.running);
            QVERIFY(w.ui->btn_start->isEnabled());
            QVERIFY(!w.ui->btn_stop->isEnabled());
            QCOMPARE(p.coil_writes(), auto_start_then_stop);
        }
        // Either way the run has been stopped by now, so the same five commands are expected for
        // each row. The empty() test comes first because back() on an empty list is undefined.
        QTRY_VERIFY_WITH_TIMEOUT(!control_commands(*p.lower).empty() && control_commands(*p.lower).back() == "sp",
                                 10000);
        QCOMPARE(control_commands(*p.lower), (Commands{"sa", "sc", "sv", "st", "sp"}));
        // Exactly one, so a second start, tapped or sent by the monitor, began no further
        // acquisition.
        QCOMPARE(out.lines().count(">>> start acquisition >>>"), 1);
        QCOMPARE(out.lines().count(">>> stop acquisition >>>"), 1);
    }
};

QTEST_MAIN(TestSequences)
#include "test_sequences.moc"
