// The parameters and start frames, and the restart on an error report.
#include "lower_fixture.h"
#include "settings/plant.h"

#include "settings/parameter.h"

// Keeps the order of the frames, so a whole sequence can be compared in one step.
static std::vector<QByteArray> commands_of(const std::vector<LowerSimEvent>& frames)
{
    std::vector<QByteArray> commands;
    for (const LowerSimEvent& frame : frames)
        commands.push_back(frame.command);
    return commands;
}

class TestLowerRestart : public QObject {
    Q_OBJECT
private slots:
    void start_sequence_carries_the_settings_data()
    {
        QTest::addColumn<int>("delay");
        QTest::addColumn<int>("encoder");
        QTest::addColumn<int>("valve");
        QTest::newRow("typical") << 120 << 5 << 9999;
        QTest::newRow("zeros") << 0 << 0 << 0;
        QTest::newRow("largest") << 9999 << 1000 << 1;
    }

    void start_sequence_carries_the_settings()
    {
        QFETCH(int, delay);
        QFETCH(int, encoder);
        QFETCH(int, valve);
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        // Assigned after make(), so the loading of the parameter file cannot overwrite them. The
        // frames take the values that hold when send_after_start() is called.
        file_delay = delay;
        file_encoder = encoder;
        file_valve = valve;
        w.send_after_start();
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 4);
        const std::vector<LowerSimEvent> frames = sim->frames();
        QCOMPARE(commands_of(frames), (std::vector<QByteArray>{"sa", "sc", "sv", "st"}));
        // The numbers travel as decimal text without padding, so 120 takes three characters and 0
        // takes one.
        QCOMPARE(frames[0].payload, QByteArray::number(delay));
        QCOMPARE(frames[1].payload, QByteArray::number(encoder));
        QCOMPARE(frames[2].payload, QByteArray::number(valve));
        QCOMPARE(frames[3].payload, QByteArray(1, char(0xFF)));
        QCOMPARE(sim->count(LowerSimEvent::Malformed), 0);
    }

    // The button copies the page into the globals and stops there: no frame and no file. The
    // machine gets the new values with the next start sequence.
    void set_lower_takes_the_page_values_and_sends_nothing()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        const QByteArray parameter_before = app.dir.read("parameter");
        w.ui->spinbox_delaytime->setValue(321);
        // Unlike the other delay, so taking the wrong one would show in the payload of "sa", which
        // must be 321.
        w.ui->spinbox_delaytime_rgb->setValue(654);
        w.ui->spinbox_encoder->setValue(77);
        w.ui->spinbox_valve->setValue(4321);
        w.ui->spinbox_padding->setValue(23);
        w.ui->btn_set_lower->click();
        QCOMPARE(file_delay, 321);
        QCOMPARE(file_delay_rgb, 654);
        QCOMPARE(file_encoder, 77);
        QCOMPARE(file_valve, 4321);
        QCOMPARE(file_padding.load(), 23);
        // That nothing is sent cannot be polled for, so the event loop gets 200 ms before the
        // count is taken.
        pump_for(200);
        QCOMPARE(sim->count(LowerSimEvent::Frame), 0);
        QCOMPARE(app.dir.read("parameter"), parameter_before);

        w.send_after_start();
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 4);
        const std::vector<LowerSimEvent> frames = sim->frames();
        QCOMPARE(frames[0].payload, QByteArray("321"));
        QCOMPARE(frames[1].payload, QByteArray("77"));
        QCOMPARE(frames[2].payload, QByteArray("4321"));
    }

    // Read and dropped, never kept: the next report is one of its own.
    void bytes_while_stopped_are_dropped_and_change_nothing()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        StdoutCapture out;
        QCOMPARE(sim->send_error(QByteArray("\x01\x02", 2)), sim_ok);
        pump_for(300);
        QCOMPARE(out.lines(), QStringList());
        QCOMPARE(sim->count(LowerSimEvent::Frame), 0);
        QVERIFY(!w.running);
        QCOMPARE(w.lower_socket->bytesAvailable(), qint64(0));

        // The next report while sorting runs restarts once.
        w.running = true;
        QCOMPARE(sim->send_error(QByteArray("\x03", 1)), sim_ok);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 5);
        QCOMPARE(w.lower_socket->bytesAvailable(), qint64(0));
        QCOMPARE(commands_of(sim->frames()), (std::vector<QByteArray>{"sp", "sa", "sc", "sv", "st"}));
    }

    void an_error_report_while_running_restarts_once_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<int>("left_queued");
        // The pause between stop and start: the machine's own second once
        // (0: the record's default left alone), short otherwise.
        QTest::addColumn<int>("pause_ms");
        // The explicit length is needed, because a zero byte would otherwise end the string and
        // leave an empty report.
        QTest::newRow("one byte") << QByteArray("\x00", 1) << 0 << 0;
        QTest::newRow("eight bytes") << QByteArray("ERRORS!!") << 0 << 20;
        // A read takes 8 of the 12 bytes, so 4 stay in the socket.
        QTest::newRow("more than one read") << QByteArray("twelve bytes") << 4 << 20;
    }

    void an_error_report_while_running_restarts_once()
    {
        QFETCH(QByteArray, report);
        QFETCH(int, left_queued);
        QFETCH(int, pause_ms);
        AppFixture app;
        plant.error_restart_pause_ms = pause_ms ? pause_ms : PlantEndpoints().error_restart_pause_ms;
        if (!pause_ms)
            pause_ms = 1000;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        file_delay = 120;
        file_encoder = 5;
        file_valve = 30;
        w.running = true;
        StdoutCapture out;
        // Taken before the report goes out and compared with the simulator's time_ns, so both must
        // come from the same clock. The span from here to "sa" covers the whole pause even if the
        // simulator reads "sp" late.
        const int64_t before_ns = monotonic_ns();
        QCOMPARE(sim->send_error(report), sim_ok);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 5);
        QCOMPARE(without_camera_notices(out.lines()), (QStringList{">>> receive error >>>", "restart success", ">>> restart ! >>>"}));
        QVERIFY(w.running);

        std::vector<LowerSimEvent> frames = sim->frames();
        QCOMPARE(commands_of(frames), (std::vector<QByteArray>{"sp", "sa", "sc", "sv", "st"}));
        QCOMPARE(frames[0].payload, QByteArray(1, char(0xFF)));
        QCOMPARE(frames[1].payload, QByteArray("120"));
        QCOMPARE(frames[2].payload, QByteArray("5"));
        QCOMPARE(frames[3].payload, QByteArray("30"));
        // The pause lies between "sp" and "sa" (a little slack for the
        // simulator's own reading of "sp", which a busy machine delays: only
        // the machine's own second is long enough to tell).
        const int64_t pause_ns = int64_t(pause_ms) * 1000000;
        QVERIFY(frames[1].time_ns - before_ns >= pause_ns);
        // The slack is 200 ms, so a pause of 1000 ms must show as at least 800 ms between the two
        // frames. With a pause of 20 ms the limit would be negative and the check would always
        // pass.
        if (pause_ms >= 1000)
            QVERIFY2(frames[1].time_ns - frames[0].time_ns >= pause_ns - 200000000LL,
                 qPrintable(QString("%1 ms").arg((frames[1].time_ns - frames[0].time_ns) / 1000000)));

        // One notification, one restart, whatever is left unread: a second
        // restart would have sent its frames well within this.
        pump_for(pause_ms + 400);
        QCOMPARE(sim->count(LowerSimEvent::Frame), 5);
        QCOMPARE(out.lines().count("restart success"), 1);
        QCOMPARE(w.lower_socket->bytesAvailable(), qint64(left_queued));
    }

    void valve_maps_keep_flowing_after_a_restart()
    {
        AppFixture app;
        Widget& w = app.make();
        auto sim = connect_lower_machine(w);
        QVERIFY(sim);
        send_map(w, 0);
        w.running = true;
        QCOMPARE(sim->send_error("E"), sim_ok);
        // Map 0 and the five frames of the restart. Waiting for all six places map 1 behind "st",
        // where it shows that maps are accepted again.
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 6);
        send_map(w, 1);
        QTRY_COMPARE(sim->count(LowerSimEvent::Frame), 7);
        const std::vector<LowerSimEvent> frames = sim->frames();
        QCOMPARE(commands_of(frames), (std::vector<QByteArray>{"da", "sp", "sa", "sc", "sv", "st", "da"}));
        QVERIFY(frames[0].payload == test_valve_map(0));
        QVERIFY(frames[6].payload == test_valve_map(1));
    }
};

QTEST_MAIN(TestLowerRestart)
#include "test_lower_restart.moc"
