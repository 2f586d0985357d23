/*
 * Runs the Widget's lamp and conveyor controls against a simulated PLC slave, a silent one and
 * none at all. The global plant settings decide which device the Widget opens and how long it
 * waits, so they are set after the fixture has pointed the plant at loopback and, for the device,
 * before the Widget is made. Results are read from the coil writes the slave recorded, the console
 * lines and the state of the buttons.
 */
#include "app_fixture.h"

#include "plant.h"
#include "plc_slave.h"

#include <QTest>

#include <chrono>

class TestPlcPanel : public QObject {
    Q_OBJECT
private slots:
    void lamp_and_conveyor_through_the_plc()
    {
        AppFixture app;
        PlcSlave slave;
        QCOMPARE(slave.start(), 0);
        plant.serial_device = slave.device_path();
        // Started before the Widget is made, because the connection message is printed while it is
        // being constructed.
        StdoutCapture out;
        Widget& w = app.make();
        QVERIFY(out.lines().contains("connect plc success"));
        QCOMPARE(w.ui->lab_plc_isconnect->styleSheet(), QString("QLabel{background-color: rgb(0, 255, 0);}"));

        // The machine's own pause between the selector and the lamp.
        plant.plc_pause_permille = PlantEndpoints().plc_pause_permille;
        w.ui->btn_open_lamp->click();
        std::vector<std::pair<int, int>> written;
        for (const auto& write : slave.writes())
            written.emplace_back(write.coil, write.value);
        // The size is checked before the first two writes are indexed for their times; a failure
        // here ends the test.
        QCOMPARE(slave.writes().size(), size_t(3));
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(slave.writes()[1].time - slave.writes()[0].time);
        QVERIFY2(gap.count() >= 1000, qPrintable(QString("%1 ms").arg(gap.count())));
        // Each pair is a coil and its value, in the order written. Switching off below repeats the
        // first pair unchanged and sends 0 to the other two coils.
        QCOMPARE(written, (std::vector<std::pair<int, int>>{{2048, 1}, {2579, 1}, {2068, 1}}));
        QVERIFY(!w.ui->btn_open_lamp->isEnabled());
        QVERIFY(w.ui->btn_close_lamp->isEnabled());
        QVERIFY(w.ui->btn_open_conveyor->isEnabled());

        // Empties the slave's record, so the next comparison sees the writes of the close button
        // alone.
        slave.clear_writes();
        w.ui->btn_close_lamp->click();
        written.clear();
        for (const auto& write : slave.writes())
            written.emplace_back(write.coil, write.value);
        QCOMPARE(written, (std::vector<std::pair<int, int>>{{2048, 1}, {2579, 0}, {2068, 0}}));
        QVERIFY(w.ui->btn_open_lamp->isEnabled());
        QVERIFY(!w.ui->btn_close_lamp->isEnabled());
    }

    // A PLC that never answers: one try waits the machine's own second.
    void an_unanswered_try_waits_the_response_time_out()
    {
        AppFixture app;
        PlcSlave slave;
        QCOMPARE(slave.start(), 0);
        plant.serial_device = slave.device_path();
        plant.plc_response_timeout_ms = PlantEndpoints().plc_response_timeout_ms;
        Widget& w = app.make();
        // Silenced only after the Widget has connected, so the command alone goes unanswered.
        slave.set_mode(PlcSlave::Mode::silent);
        StdoutCapture out;
        const auto started = std::chrono::steady_clock::now();
        // A command that got no answer returns -1 and prints one line, which shows that it was
        // tried once.
        QCOMPARE(w.plc_command(1, 2579, 1), -1);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        QCOMPARE(out.lines(), QStringList{"write plc failed"});
        QVERIFY2(waited.count() >= 1000, qPrintable(QString("%1 ms").arg(waited.count())));
    }

    void no_serial_device()
    {
        AppFixture app;
        StdoutCapture out;
        Widget& w = app.make();
        QVERIFY(out.lines().contains("modbus connect failed"));
        QCOMPARE(w.ui->lab_plc_isconnect->styleSheet(), QString("background-color: rgb(237, 212, 0);"));
        out.clear();
        w.ui->btn_open_conveyor->click();
        // One line for each of the three writes a single click makes: a failed write does not stop
        // those after it. The buttons below change over even though no write got through.
        QCOMPARE(out.lines(), (QStringList{"write plc failed", "write plc failed", "write plc failed"}));
        QVERIFY(!w.ui->btn_open_conveyor->isEnabled());
        QVERIFY(w.ui->btn_close_conveyor->isEnabled());
    }
};

QTEST_MAIN(TestPlcPanel)
#include "test_plc_panel.moc"
