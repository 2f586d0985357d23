// The monitor's commands while the automatic valve test lets events through
// between its channels.
#include "sorting_plant.h"

#include <QTcpSocket>
#include <QTimer>

// Payloads of the valve test frames in order of arrival, with other commands left out.
static std::vector<QByteArray> te_payloads(const LowerMachineSim& sim)
{
    std::vector<QByteArray> payloads;
    for (const LowerSimEvent& frame : sim.frames())
        if (frame.command == "te")
            payloads.push_back(frame.payload);
    return payloads;
}

// Channels 0 to 255 in order, then the single test that marks the end.
static std::vector<QByteArray> one_walk_then_mark()
{
    std::vector<QByteArray> expected;
    for (int i = 0; i < 256; ++i)
        expected.push_back(QByteArray::number(i));
    // The mark is sent with the spinbox at 77, and the payload is one lower: 76.
    expected.push_back("76");
    return expected;
}

// Runs the automatic test; at channel 5 the monitor sends `command`, which
// is seen to reach the program before the test is over, and at channel 10
// the test's slot is called again.
static bool valve_test_with_command(Plant& p, char command)
{
    Widget& w = *p.app.widget;
    // A short step keeps the walk over 256 channels quick.
    w.valve_autosend_step_ms = 1;
    w.show_page(3);
    QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
    bool sent = false;
    bool arrived = false;
    bool test_over = false;
    bool called_again = false;
    QTimer probe;
    // An interval of zero fires each time the event loop gets a turn, which during the walk is
    // between channels. The index label then tells the probe how far the walk has come.
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const QString shown = w.ui->label_valve_index->text();
        if (shown == "5" && !sent) {
            // The walk is held up in this handler until the bytes wait in the socket, so the
            // command is there to be read when the walk next lets events through.
            sent = p.monitor->send_command(command) == sim_ok
                   && bytes_waiting(w.monitor_socket->socketDescriptor(), 10000);
        } else if (shown == "10" && !called_again) {
            called_again = true;
            // If this call began a second walk, its channels would show up as extra payloads
            // against one_walk_then_mark.
            w.on_btn_autosend_valve_clicked();
        }
    });
    // Counts the command as arrived only if it is read before the walk ends. With probe as the
    // context object, the connection ends with it, so the captured locals are not used after the
    // return.
    QObject::connect(w.monitor_socket, &QTcpSocket::readyRead, &probe, [&] { arrived = !test_over; });
    probe.start();
    QTest::mouseClick(w.ui->btn_autosend_valve, Qt::LeftButton);
    // The click returns when the walk is through, so a command read from here on came too late.
    test_over = true;
    probe.stop();
    w.ui->spinBox_channel->setValue(77);
    w.On_btn_sendsingle_clicked();
    return sent && arrived && called_again;
}

class TestValveTestSequences : public QObject {
    Q_OBJECT
private slots:
    void monitor_start_during_a_valve_test_is_ignored()
    {
        Plant p(Monitor::present);
        QVERIFY(p.ready);
        Widget& w = *p.app.widget;
        QVERIFY(p.monitor->wait_for(MonitorSimEvent::Message, 1, 10000));
        StdoutCapture out;
        QVERIFY(valve_test_with_command(p, '1'));

        // The printed line shows that the command was handled, so the unchanged state below means
        // it was ignored and not lost.
        QCOMPARE(out.lines().count("start"), 1);
        QCOMPARE(w.ui->tabWidget->currentIndex(), 3);
        QVERIFY(!w.running);
        QVERIFY(w.ui->btn_start->isEnabled());
        QVERIFY(w.ui->btn_3to0->isEnabled());
        QTRY_VERIFY(!te_payloads(*p.lower).empty() && te_payloads(*p.lower).back() == "76");
        QCOMPARE(te_payloads(*p.lower), one_walk_then_mark());
        // 256 channels and the mark make 257, with no start command among them.
        QCOMPARE(control_commands(*p.lower), Commands(257, "te"));
        QVERIFY(p.plc.writes().empty());
        // The lamp answer comes after any notice the '1' could have caused.
        QCOMPARE(p.monitor->send_command('3'), sim_ok);
        QTRY_COMPARE_WITH_TIMEOUT(p.monitor->count(MonitorSimEvent::LampTime), 1, 10000);
        QCOMPARE(monitor_codes(*p.monitor), QStringList{"6"});
    }

    void monitor_stop_during_a_valve_test_stops_at_once()
    {
        Plant p(Monitor::present);
        QVERIFY(p.ready);
        Widget& w = *p.app.widget;
        QVERIFY(p.monitor->wait_for(MonitorSimEvent::Message, 1, 10000));
        w.show_page(1);
        w.ui->btn_start->click();
        // Sorting must be running first, or the monitor's stop would have nothing to end.
        QVERIFY(w.running);
        QVERIFY(valve_test_with_command(p, '2'));

        QVERIFY(!w.running);
        QVERIFY(w.ui->btn_start->isEnabled());
        QVERIFY(!w.ui->btn_stop->isEnabled());
        QCOMPARE(w.ui->lab_info->text(), QString("停止"));
        QVERIFY(w.ui->btn_3to0->isEnabled());
        QCOMPARE(w.ui->tabWidget->currentIndex(), 3);
        QCOMPARE(p.coil_writes(), auto_start_then_stop);
        QTRY_VERIFY(!te_payloads(*p.lower).empty() && te_payloads(*p.lower).back() == "76");
        QCOMPARE(te_payloads(*p.lower), one_walk_then_mark());
        // The stop went out between two channels of the one test.
        Commands commands = control_commands(*p.lower);
        const auto stop = std::find(commands.begin(), commands.end(), QByteArray("sp"));
        QVERIFY(stop != commands.end());
        const long channels_before = std::count(commands.begin(), stop, QByteArray("te"));
        // The command goes out while the label shows 5, so channels 0 to 4, at least five frames,
        // come before the stop. Fewer than 256 means it did not wait for the end of the walk.
        QVERIFY2(channels_before >= 5 && channels_before < 256, QByteArray::number(qlonglong(channels_before)));
        // Without the valve test frames, what is left must be one start sequence and a single
        // stop.
        commands.erase(std::remove(commands.begin(), commands.end(), QByteArray("te")), commands.end());
        QCOMPARE(commands, (Commands{"sa", "sc", "sv", "st", "sp"}));
        QTRY_COMPARE_WITH_TIMEOUT(monitor_codes(*p.monitor), (QStringList{"6", "1", "2"}), 10000);
    }
};

QTEST_MAIN(TestValveTestSequences)
#include "test_valve_test_sequences.moc"
