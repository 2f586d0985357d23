// The valve test page against a simulated lower machine.
#include "lower_fixture.h"
#include "settings/plant.h"

#include <QElapsedTimer>
#include <QTimer>

// Flattens the simulator's log to bare payloads, kept in the order frames_with returns them, so
// one comparison checks number, order and content of the frames together.
static std::vector<QByteArray> te_payloads(const LowerMachineSim& sim)
{
    std::vector<QByteArray> payloads;
    for (const LowerSimEvent& frame : frames_with(sim, "te"))
        payloads.push_back(frame.payload);
    return payloads;
}

// The spin box counts channels from 1 to 256 while the payload counts from 0, so the number
// expected on the wire is the one shown minus one: channel 1 goes out as "0" and channel 256 as
// "255". Each test builds its own AppFixture and Widget.
class TestValvePanel : public QObject {
    Q_OBJECT
private slots:
    // The two groups are always opposites. A manual button enables its group when checked, an
    // automatic button does the reverse, so "automatic unchecked" must give the same groups as
    // "manual checked".
    void mode_buttons_choose_the_group_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("manual_group");
        QTest::addColumn<bool>("automatic_group");
        QTest::newRow("manual checked") << false << true << true << false;
        QTest::newRow("manual unchecked") << false << false << false << true;
        QTest::newRow("automatic checked") << true << true << false << true;
        QTest::newRow("automatic unchecked") << true << false << true << false;
    }

    void mode_buttons_choose_the_group()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, checked);
        QFETCH(bool, manual_group);
        QFETCH(bool, automatic_group);
        AppFixture app;
        Widget& w = app.make();
        // Start from the opposite of what the row expects.
        w.ui->groupBox->setEnabled(!manual_group);
        w.ui->groupBox_2->setEnabled(!automatic_group);
        // Set to the opposite as well: in the automatic rows automatic_group equals checked, so
        // the check at the end can pass only if the slot itself wrote the button's state.
        w.ui->btn_autosend_valve->setEnabled(!automatic_group);
        if (automatic)
            w.on_radioButton_manul_2_clicked(checked);
        else
            w.on_radioButton_manul_clicked(checked);
        QCOMPARE(w.ui->groupBox->isEnabled(), manual_group);
        QCOMPARE(w.ui->groupBox_2->isEnabled(), automatic_group);
        // Only the automatic rows say anything about the test button; what the manual slot does to
        // it is left open here and covered by the clicking test below.
        if (automatic)
            QCOMPARE(w.ui->btn_autosend_valve->isEnabled(), checked);
    }

    // Uses real mouse clicks, so it also covers the wiring from the radio buttons to their slots,
    // which the direct calls above skip.
    void clicking_the_radio_buttons_switches_the_page()
    {
        AppFixture app;
        Widget& w = app.make();
        // The page must open in manual mode. Without this check the first click could appear to
        // work while changing nothing.
        QVERIFY(w.ui->groupBox->isEnabled());
        QVERIFY(!w.ui->btn_autosend_valve->isEnabled());
        QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
        QVERIFY(w.ui->radioButton_manul_2->isChecked());
        QVERIFY(!w.ui->groupBox->isEnabled());
        QVERIFY(w.ui->groupBox_2->isEnabled());
        QVERIFY(w.ui->btn_autosend_valve->isEnabled());
        QTest::mouseClick(w.ui->radioButton_manul, Qt::LeftButton);
        QVERIFY(w.ui->groupBox->isEnabled());
        QVERIFY(!w.ui->groupBox_2->isEnabled());
        QVERIFY(!w.ui->btn_autosend_valve->isEnabled());
    }

    // The row name gives the edge: from 256 the next step up is 1, not 257, while the frame still
    // carries "255".
    void plus_sends_then_steps_up_data()
    {
        QTest::addColumn<int>("shown");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("after");
        QTest::newRow("first") << 1 << QByteArray("0") << 2;
        QTest::newRow("middle") << 100 << QByteArray("99") << 101;
        QTest::newRow("last wraps") << 256 << QByteArray("255") << 1;
    }

    void plus_sends_then_steps_up()
    {
        QFETCH(int, shown);
        QFETCH(QByteArray, sent);
        QFETCH(int, after);
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        // Created after the link is up, so that output from connecting stays out of the comparison
        // with an empty list.
        StdoutCapture out;
        w.ui->spinBox_channel->setValue(shown);
        w.ui->btn_send_plus->click();
        // The step is finished when click() returns and can be compared at once. The frame crosses
        // a socket, so its arrival has to be waited for.
        QCOMPARE(w.ui->spinBox_channel->value(), after);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 1);
        QCOMPARE(te_payloads(*sim), std::vector<QByteArray>{sent});
        // Stepping up prints nothing, whereas stepping down reports each send.
        QCOMPARE(out.lines(), QStringList());
    }

    // Mirror of the plus rows: stepping down from 1 wraps to 256. In the middle row payload and
    // new value are both 56, the first because of counting from 0 and the second because of the
    // step.
    void minus_sends_reports_then_steps_down_data()
    {
        QTest::addColumn<int>("shown");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("after");
        QTest::newRow("first wraps") << 1 << QByteArray("0") << 256;
        QTest::newRow("middle") << 57 << QByteArray("56") << 56;
        QTest::newRow("last") << 256 << QByteArray("255") << 255;
    }

    void minus_sends_reports_then_steps_down()
    {
        QFETCH(int, shown);
        QFETCH(QByteArray, sent);
        QFETCH(int, after);
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        StdoutCapture out;
        w.ui->spinBox_channel->setValue(shown);
        w.ui->btn_send_min->click();
        // The report names the channel as shown before the step, not the number on the wire: for
        // 57 it reads "send single 57 success" although "56" is sent and the box then shows 56.
        QCOMPARE(out.lines(), QStringList{QString("send single %1 success").arg(shown)});
        QCOMPARE(w.ui->spinBox_channel->value(), after);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 1);
        QCOMPARE(te_payloads(*sim), std::vector<QByteArray>{sent});
    }

    // Unlike plus and minus, a single send leaves the spin box where it was. Channel 256 covers
    // the upper end, where a slip in the offset would send "256".
    void single_sends_the_channel_once()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        w.ui->spinBox_channel->setValue(256);
        w.ui->btn_send_single->click();
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 1);
        // The wait above ends with the first frame, so this pause gives an unwanted second one
        // time to arrive before the payloads are compared.
        pump_for(200);
        QCOMPARE(te_payloads(*sim), std::vector<QByteArray>{"255"});
        QCOMPARE(w.ui->spinBox_channel->value(), 256);
        QCOMPARE(sim->count(LowerSimEvent::Malformed), 0);
    }

    void repeat_sends_the_channel_a_hundred_times()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        w.ui->spinBox_channel->setValue(42);
        // The machine's own step between the frames.
        plant.valve_repeat_step_ms = PlantEndpoints().valve_repeat_step_ms;
        QElapsedTimer clock;
        clock.start();
        w.ui->btn_send_single_long->click();
        // A hundred steps of 50 ms make at least 5000 ms. The bound works because click() returns
        // only when the slot has finished, so all the steps fall inside the measured time.
        QVERIFY(clock.elapsed() >= 100 * 50);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 100);
        pump_for(200);
        // Comparing the whole vector also catches a hundred-and-first frame that came in during
        // the pause, which the count above could have missed.
        QCOMPARE(te_payloads(*sim), std::vector<QByteArray>(100, "41"));
        QCOMPARE(w.ui->spinBox_channel->value(), 42);
    }

    // The walk runs inside the click on the test button and processes events between channels. A
    // timer on the same thread uses those moments to compare the label with what has reached the
    // simulator.
    void automatic_test_walks_every_channel()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        // A step of 1 ms keeps 256 channels short; the order of display and send does not depend
        // on its length.
        w.valve_autosend_step_ms = 1;
        QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
        QVERIFY(w.ui->btn_autosend_valve->isEnabled());
        // An empty label makes the probe skip its ticks until the walk has written its first
        // channel.
        w.ui->label_valve_index->clear();

        // Looks in each time the test lets events through, before the
        // channel it shows is sent.
        QStringList shown;
        QStringList problems;
        QTimer probe;
        // With interval 0 the timer fires whenever the event loop gets a turn, so the probe sees
        // as many of the channels as the walk allows.
        probe.setInterval(0);
        connect(&probe, &QTimer::timeout, [&] {
            const QString text = w.ui->label_valve_index->text();
            // The same channel can be on show for several ticks; only the first tick for each new
            // text is examined.
            if (text.isEmpty() || (!shown.isEmpty() && shown.last() == text))
                return;
            shown << text;
            if (w.ui->btn_autosend_valve->isEnabled() || w.ui->btn_3to0->isEnabled())
                problems << "buttons enabled at " + text;
            const int channel = text.toInt();
            // Every earlier channel was flushed, this one not yet written.
            if (!sim->wait_for_frames(channel - 1, 5000))
                problems << "earlier channels missing at " + text;
            const std::vector<QByteArray> sent = te_payloads(*sim);
            // The wait above only rules out too few frames. This comparison also catches a channel
            // that was sent before it was shown.
            if (int(sent.size()) != channel - 1)
                problems << QString("%1 frames sent while showing %2").arg(sent.size()).arg(text);
        });
        probe.start();
        w.ui->btn_autosend_valve->click();
        // Stopped before the checks, so no later tick can add to the lists they read.
        probe.stop();

        QCOMPARE(problems, QStringList());
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.first(), QString("1"));
        // Ticks may miss a channel, so the numbers need only rise, not follow one another without
        // gaps. Completeness is proved by the payloads at the end.
        for (int i = 1; i < shown.size(); ++i)
            QVERIFY(shown[i].toInt() > shown[i - 1].toInt());
        QCOMPARE(w.ui->label_valve_index->text(), QString("256"));
        QVERIFY(w.ui->btn_autosend_valve->isEnabled());
        QVERIFY(w.ui->btn_3to0->isEnabled());
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 256);
        std::vector<QByteArray> expected;
        for (int i = 0; i < 256; ++i)
            expected.push_back(QByteArray::number(i));
        QCOMPARE(te_payloads(*sim), expected);
    }

    // The mode buttons and the test button itself, pressed while a test
    // runs, start no second test and free neither button before the end.
    void automatic_test_runs_once_whatever_is_pressed_meanwhile()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        w.valve_autosend_step_ms = 1;
        // The page is opened explicitly so that the check on the tab index at the end can tell
        // whether a press during the run led away from it.
        w.show_page(3);
        QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
        QVERIFY(w.ui->btn_autosend_valve->isEnabled());

        // After the run both buttons are enabled again, which the probe would report as a problem;
        // the flag silences any tick that comes later.
        bool test_over = false;
        QStringList problems;
        QStringList pressed;
        QTimer probe;
        probe.setInterval(0);
        connect(&probe, &QTimer::timeout, [&] {
            if (test_over)
                return;
            const QString shown = w.ui->label_valve_index->text();
            if (w.ui->btn_3to0->isEnabled())
                problems << "back button enabled at " + shown;
            if (w.ui->btn_autosend_valve->isEnabled())
                problems << "test button enabled at " + shown;
            // The label can still read "10" on the next tick, so the entry in pressed limits each
            // interference to one go.
            if (shown == "10" && !pressed.contains("modes")) {
                pressed << "modes";
                QTest::mouseClick(w.ui->radioButton_manul, Qt::LeftButton);
                // Going back to automatic is the critical press: outside a run it enables the test
                // button, and during a run it must not.
                QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
                // A failing QVERIFY leaves only this lambda. The failure is recorded, but the walk
                // and the rest of the test go on.
                QVERIFY(w.ui->radioButton_manul_2->isChecked());
                QVERIFY(w.ui->groupBox_2->isEnabled());
                if (w.ui->btn_autosend_valve->isEnabled())
                    problems << "test button enabled by the mode button";
                QTest::mouseClick(w.ui->btn_autosend_valve, Qt::LeftButton);
            }
            if (shown == "20" && !pressed.contains("slot")) {
                pressed << "slot";
                // A disabled button swallows mouse clicks, so the click at channel 10 cannot reach
                // the slot. The direct call gets past that and tests the slot's own refusal to
                // start twice.
                w.on_btn_autosend_valve_clicked();
            }
        });
        probe.start();
        QTest::mouseClick(w.ui->btn_autosend_valve, Qt::LeftButton);
        test_over = true;
        probe.stop();

        // Shows that both interferences took place; had the probe missed channel 10 or 20, the
        // test would otherwise pass without testing anything.
        QCOMPARE(pressed, (QStringList{"modes", "slot"}));
        QCOMPARE(problems, QStringList());
        QCOMPARE(w.ui->label_valve_index->text(), QString("256"));
        QVERIFY(w.ui->btn_autosend_valve->isEnabled());
        QVERIFY(w.ui->btn_3to0->isEnabled());
        QCOMPARE(w.ui->tabWidget->currentIndex(), 3);
        // A single test after it marks the end of what the run sent.
        w.ui->spinBox_channel->setValue(77);
        w.On_btn_sendsingle_clicked();
        // Channel 77 goes out as "76". Frames keep their order on the link, so anything extra from
        // the run must lie before it and would break the comparison of 257 payloads below.
        QTRY_VERIFY(!te_payloads(*sim).empty() && te_payloads(*sim).back() == "76");
        std::vector<QByteArray> expected;
        for (int i = 0; i < 256; ++i)
            expected.push_back(QByteArray::number(i));
        expected.push_back("76");
        QCOMPARE(te_payloads(*sim), expected);
    }

    // Goes through every send button without a link. The spin box still steps, from 1 down to 256
    // and up to 1 again, because stepping does not depend on a successful send.
    void without_a_lower_machine_nothing_is_sent_or_printed()
    {
        AppFixture app;
        Widget& w = app.make();
        StdoutCapture out;
        w.ui->spinBox_channel->setValue(1);
        w.ui->btn_send_single->click();
        w.ui->btn_send_min->click();
        QCOMPARE(w.ui->spinBox_channel->value(), 256);
        w.ui->btn_send_plus->click();
        QCOMPARE(w.ui->spinBox_channel->value(), 1);
        w.ui->btn_send_single_long->click();
        QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
        // A marker text: a walk that started in spite of the missing link would overwrite it with
        // its first channel.
        w.ui->label_valve_index->setText("7");
        w.ui->btn_autosend_valve->click();
        QCOMPARE(w.ui->label_valve_index->text(), QString("7"));
        QVERIFY(w.ui->btn_autosend_valve->isEnabled());
        // Includes the minus button, whose success line must not appear when nothing could be
        // sent.
        QCOMPARE(out.lines(), QStringList());
    }
};

QTEST_MAIN(TestValvePanel)
#include "test_valve_panel.moc"
