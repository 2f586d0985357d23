// The PLC master when the line or the PLC fails: an unplugged PLC, damaged
// replies, a missing serial device, no context at all.

#include "links/plc_link.h"
#include "links/plc_sequences.h"
#include "plc_slave.h"
#include "stdout_capture.h"

#include <QtTest>

#include <chrono>

using Clock = std::chrono::steady_clock;

Q_DECLARE_METATYPE(PlcSlave::Mode)

static qint64 ms_since(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Counts every attempt the PLC recorded for the coil, so a retried write counts once per try
// heard.
static int count_writes_of(const PlcSlave& slave, int coil)
{
    int n = 0;
    for (const PlcSlave::CoilWrite& write : slave.writes())
        n += write.coil == coil ? 1 : 0;
    return n;
}

class PlcFailureTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test and each data row, even a failed one. The context is the global plc, so
    // without this a connection would leak into the next test.
    void cleanup() { plc_release(); }

    void faulty_plc_fails_each_write_after_three_tries_data();
    void faulty_plc_fails_each_write_after_three_tries();
    void failed_writes_do_not_stop_a_sequence();
    void plc_answers_again_after_the_fault_data();
    void plc_answers_again_after_the_fault();
    void missing_device_fails_to_connect_and_every_write_reports();
    void write_without_an_attempt_fails_data();
    void write_without_an_attempt_fails();
    void frames_for_another_slave_go_unanswered();
    void release_leaves_no_context();
};

void PlcFailureTest::faulty_plc_fails_each_write_after_three_tries_data()
{
    QTest::addColumn<PlcSlave::Mode>("mode");
    QTest::addColumn<int>("tries_heard");   // by the PLC
    QTest::addColumn<int>("min_wait_ms");   // a response time-out per unanswered try

    // The silent PLC records nothing, so each of the three tries has to run into its time-out. The
    // corrupt one records the request and damages the reply, so no lower bound is set on the wait.
    QTest::newRow("silent") << PlcSlave::Mode::silent << 0 << 3000;
    QTest::newRow("corrupt") << PlcSlave::Mode::corrupt << 3 << 0;
}

void PlcFailureTest::faulty_plc_fails_each_write_after_three_tries()
{
    QFETCH(PlcSlave::Mode, mode);
    QFETCH(int, tries_heard);
    QFETCH(int, min_wait_ms);

    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    slave.set_mode(mode);
    {
        // Opening the serial device is all that connecting asks of the line.
        StdoutCapture out;
        // The capture ends with this scope, so the connect message does not mix into the text
        // checked for the write below.
        QCOMPARE(plc_connect(slave.device_path()), 0);
        QCOMPARE(out.text(), QString("connect plc success\n"));
    }

    StdoutCapture out;
    const Clock::time_point started = Clock::now();
    const int result = plc_write_coil(3, 2579, 1);
    const qint64 waited = ms_since(started);
    const QString printed = out.text();

    QCOMPARE(result, -1);
    // One message for the write as a whole, not one per try.
    QCOMPARE(printed, QString("write plc failed\n"));
    // Only a lower bound, so a slow machine cannot fail the test.
    QVERIFY2(waited >= min_wait_ms, qPrintable(QString("gave up after %1 ms").arg(waited)));
    QCOMPARE(count_writes_of(slave, 2579), tries_heard);
}

void PlcFailureTest::failed_writes_do_not_stop_a_sequence()
{
    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    slave.set_mode(PlcSlave::Mode::corrupt);
    QCOMPARE(plc_connect(slave.device_path()), 0);

    StdoutCapture out;
    const int failed = run_plc_sequence(plc_conveyor_on.steps, [](int) {});
    const QString printed = out.text();

    // The count is of failed steps, not tries: three coils at three tries each give 9 recorded
    // writes but a result of 3.
    QCOMPARE(failed, 3);
    QCOMPARE(printed, QString("write plc failed\nwrite plc failed\nwrite plc failed\n"));
    QCOMPARE(count_writes_of(slave, 2048), 3);
    QCOMPARE(count_writes_of(slave, 2580), 3);
    QCOMPARE(count_writes_of(slave, 2575), 3);
}

void PlcFailureTest::plc_answers_again_after_the_fault_data()
{
    QTest::addColumn<PlcSlave::Mode>("mode");
    QTest::newRow("plugged in again") << PlcSlave::Mode::silent;
    QTest::newRow("line repaired") << PlcSlave::Mode::corrupt;
}

void PlcFailureTest::plc_answers_again_after_the_fault()
{
    QFETCH(PlcSlave::Mode, mode);

    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    QCOMPARE(plc_connect(slave.device_path()), 0);
    // The machine's time-out is shown above; here each try waits less.
    plc_set_response_timeout(50);
    slave.set_mode(mode);
    QCOMPARE(plc_write_coil(3, 2068, 1), -1);

    slave.set_mode(PlcSlave::Mode::normal);
    // In corrupt mode the failed tries were recorded as well; without clearing them the count
    // below would be 4.
    slave.clear_writes();
    plc_set_response_timeout(plc_response_timeout_s * 1000);
    StdoutCapture out;
    // Writes 0 where the failed attempt wrote 1, so a leftover of the earlier command would show
    // in the recorded value.
    const int result = plc_write_coil(3, 2068, 0);
    QCOMPARE(out.text(), QString());
    QCOMPARE(result, 0);
    const std::vector<PlcSlave::CoilWrite> writes = slave.writes();
    // One recorded write means the first try succeeded. QCOMPARE leaves the test on a mismatch, so
    // writes[0] is read only when it exists.
    QCOMPARE(int(writes.size()), 1);
    QCOMPARE(writes[0].coil, 2068);
    QCOMPARE(writes[0].value, 0);
}

void PlcFailureTest::missing_device_fails_to_connect_and_every_write_reports()
{
    // A fresh temporary directory is empty, so the device path cannot exist.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string device = (dir.path() + "/ttyMissing").toStdString();

    StdoutCapture connect_out;
    const int connected = plc_connect(device);
    QCOMPARE(connect_out.text(), QString("modbus connect failed\n"));
    QCOMPARE(connected, -1);
    QVERIFY(plc != nullptr);  // the context stays

    StdoutCapture out;
    // The context exists but has no open device: each of the three steps is attempted and reported
    // on its own.
    const int failed = run_plc_sequence(plc_lamp_off.steps, [](int) {});
    QCOMPARE(out.text(), QString("write plc failed\nwrite plc failed\nwrite plc failed\n"));
    QCOMPARE(failed, 3);
}

void PlcFailureTest::write_without_an_attempt_fails_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("tries");
    // The cleanup after the previous test leaves plc null, so the three tries never reach the
    // line.
    QTest::newRow("no context") << false << 3;
    // A connected line with zero tries must still report failure, not success by default.
    QTest::newRow("zero tries") << true << 0;
}

void PlcFailureTest::write_without_an_attempt_fails()
{
    QFETCH(bool, connected);
    QFETCH(int, tries);

    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    if (connected)
        QCOMPARE(plc_connect(slave.device_path()), 0);

    StdoutCapture out;
    const int result = plc_write_coil(tries, 2048, 1);
    QCOMPARE(out.text(), QString("write plc failed\n"));
    QCOMPARE(result, -1);
    QCOMPARE(int(slave.writes().size()), 0);
}

// A wrong slave address shows only as a time-out: the PLC must stay quiet.
void PlcFailureTest::frames_for_another_slave_go_unanswered()
{
    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    QCOMPARE(plc_connect(slave.device_path()), 0);
    QCOMPARE(modbus_set_slave(plc, plc_slave_address + 1), 0);

    StdoutCapture out;
    // A single try costs one time-out rather than three.
    const int result = plc_write_coil(1, 2048, 1);
    QCOMPARE(out.text(), QString("write plc failed\n"));
    QCOMPARE(result, -1);
    QCOMPARE(int(slave.writes().size()), 0);

    // The ignored frame left nothing behind on the line.
    QCOMPARE(modbus_set_slave(plc, plc_slave_address), 0);
    // One try has to be enough: stray bytes from the ignored frame would spoil this write, with no
    // retry to cover it.
    QCOMPARE(plc_write_coil(1, 2048, 1), 0);
    QCOMPARE(int(slave.writes().size()), 1);
}

void PlcFailureTest::release_leaves_no_context()
{
    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    QCOMPARE(plc_connect(slave.device_path()), 0);
    plc_release();
    QVERIFY(plc == nullptr);
    // A second release finds plc already null and must leave it so.
    plc_release();
    QVERIFY(plc == nullptr);

    // The device was closed and can be opened again.
    QCOMPARE(plc_connect(slave.device_path()), 0);
    QCOMPARE(plc_write_coil(3, 2580, 1), 0);
    QCOMPARE(int(slave.writes().size()), 1);
}

QTEST_GUILESS_MAIN(PlcFailureTest)
#include "plc_failure_test.moc"
