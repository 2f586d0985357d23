/*
 * Drives the start and stop buttons of the sorting page and checks what reaches each side: the
 * PLC's coils, the lower machine's command frames, the widget's buttons and label, and the
 * counters saved in sys_parameter. One case runs a full start, a stretch of valve maps and a stop,
 * in that order. The other makes the spectral camera refuse a trigger setting and checks that
 * neither the PLC nor the lower machine heard of the start.
 */
#include "sorting_plant.h"

#include "camera/camera.h"
#include "settings/system_record.h"

#include <QElapsedTimer>
#include <QTest>


class TestSorting : public QObject {
    Q_OBJECT
private slots:
    void start_and_stop()
    {
        Plant p;
        Widget& w = *p.app.widget;
        w.show_page(1);
        // Started before the click, so it spans at least as long as the program's own timers and
        // can bound the booked seconds from above.
        QElapsedTimer run;
        run.start();
        w.ui->btn_start->click();
        QVERIFY(w.running);
        QVERIFY(!w.ui->btn_start->isEnabled());
        QVERIFY(w.ui->btn_stop->isEnabled());
        QVERIFY(!w.ui->btn_1to2->isEnabled());
        QVERIFY(!w.ui->btn_black->isEnabled());
        QCOMPARE(w.ui->lab_info->text(), QString("开始"));
        // Order matters here: 2048 goes to 0 before the other four go to 1. The stop repeats the
        // same sequence with 0 throughout.
        QCOMPARE(p.coil_writes(), (Coils{{2048, 0}, {2600, 1}, {2602, 1}, {2598, 1}, {2599, 1}}));
        QVERIFY(!w.ui->btn_open_lamp->isEnabled());

        // Valve maps flow while the belt runs.
        QElapsedTimer wait;
        wait.start();
        // Seven frames are the four start commands plus at least three valve maps. The time limit
        // turns a stalled link into a failed size check instead of an endless loop.
        while (p.lower->count(LowerSimEvent::Frame) < 7 && wait.elapsed() < 20000)
            QTest::qWait(20);
        std::vector<QByteArray> commands = p.lower->commands();
        QVERIFY(commands.size() >= 7);
        QCOMPARE(std::vector<QByteArray>(commands.begin(), commands.begin() + 4),
                 (std::vector<QByteArray>{"sa", "sc", "sv", "st"}));
        for (size_t i = 4; i < commands.size(); ++i)
            QCOMPARE(commands[i], QByteArray("da"));
        // The counters book whole seconds: the run lasts at least one.
        QVERIFY(QTest::qWaitFor([&] { return w.record->run_timer.elapsed() >= 1000; }, 20000));

        // Drops the start's writes, so the comparison after the stop sees the stop's own.
        p.plc.clear_writes();
        w.ui->btn_stop->click();
        const qint64 seconds = run.elapsed() / 1000;
        QVERIFY(!w.running);
        QTRY_COMPARE(p.lower->commands().back(), QByteArray("sp"));
        commands = p.lower->commands();
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("sp")), 1L);
        QCOMPARE(p.coil_writes(), (Coils{{2048, 0}, {2600, 0}, {2602, 0}, {2598, 0}, {2599, 0}}));
        QVERIFY(w.ui->btn_start->isEnabled());
        QVERIFY(!w.ui->btn_stop->isEnabled());
        QVERIFY(w.ui->btn_1to2->isEnabled());
        QCOMPARE(w.ui->lab_info->text(), QString("停止"));
        QVERIFY(camera->data_callback == nullptr);

        // Both counters grew by the run (counted from the timers' start,
        // after the PLC's automatic start).
        const QStringList lines = QString::fromUtf8(p.app.dir.read("sys_parameter")).split('\n');
        // Three values, each ended by a newline, split into four parts, the last one empty.
        QCOMPARE(lines.size(), 4);
        const int added = lines[0].toInt() - 100;
        QVERIFY(added >= 1 && added <= seconds);
        QCOMPARE(lines[1], QString("1234"));
        // Both counters must grow alike: a run booked as 3 s turns 100 into 103 and 200 into 203.
        QCOMPARE(lines[2].toInt() - 200, added);
    }

    void start_failing_at_a_trigger_leaves_everything()
    {
        Plant p;
        Widget& w = *p.app.widget;
        pvsim::Faults faults;
        faults.failing_features["TriggerSource"] = pvsim::always;
        pvsim::set_faults(pvsim::spectral_mac, faults);
        StdoutCapture out;
        w.ui->btn_start->click();
        QVERIFY(out.lines().contains("*** Set Internal TriggerSource Failed! *** "));
        QVERIFY(!w.running);
        QVERIFY(p.plc.writes().empty());
        QVERIFY(!camera->acquiring());
        QVERIFY(!w.record->counting);
        QVERIFY(w.ui->btn_stop->isEnabled());
        QVERIFY(!w.ui->btn_start->isEnabled());
        // Gives a command sent by mistake time to arrive before the list is expected to be empty.
        QTest::qWait(300);
        QCOMPARE(p.lower->commands(), std::vector<QByteArray>{});

        // The stop that gets the operator back books nothing.
        w.ui->btn_stop->click();
        QCOMPARE(p.app.dir.read("sys_parameter"), QByteArray("100\n1234\n200\n"));
        QVERIFY(w.ui->btn_start->isEnabled());
    }
};

QTEST_MAIN(TestSorting)
#include "test_sorting.moc"
