// The plc_sim program as a launcher sees it: the device path first, a record
// line per coil write, mode commands on stdin, a clean end on "quit" or SIGTERM.

#include "links/plc_link.h"

#include <QtTest>

// Upper limit for a single wait, in milliseconds. A wait ends as soon as its event comes, so a
// generous value costs time only on failure.
static const int wait_ms = 10000;

class PlcSimProgramTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { plc_release(); }

    void records_writes_and_obeys_commands();
    void ends_cleanly_on_request_data();
    void ends_cleanly_on_request();
    void records_into_a_log_file();

private:
    static QString read_line(QProcess& process);
};

// Returns the program's next output line without its line end, or a null string if nothing new
// arrives within the limit. Callers see a timeout as an empty line that fails their comparison.
QString PlcSimProgramTest::read_line(QProcess& process)
{
    // The buffer is asked before waiting, because one read may have brought several lines and
    // waitForReadyRead reports only new data. The loop also covers a line that arrives in pieces.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(wait_ms))
            return QString();
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}

void PlcSimProgramTest::records_writes_and_obeys_commands()
{
    QProcess sim;
    sim.start(PLC_SIM_PATH, QStringList());
    QVERIFY(sim.waitForStarted(wait_ms));
    const QString device = read_line(sim);
    QVERIFY2(device.startsWith("/dev/"), qPrintable(device));

    QCOMPARE(plc_connect(device.toStdString()), 0);
    QCOMPARE(plc_write_coil(3, 2598, 1), 0);
    // The record has four fields parted by spaces: the word coil, the coil number, the value and a
    // positive number.
    const QStringList record = read_line(sim).split(' ');
    QCOMPARE(record.size(), 4);
    QCOMPARE(record[0], QString("coil"));
    QCOMPARE(record[1], QString("2598"));
    QCOMPARE(record[2], QString("1"));
    bool is_number = false;
    // The left side runs first and sets is_number, so the flag is valid by the time it is tested.
    QVERIFY(record[3].toDouble(&is_number) > 0 && is_number);

    sim.write("silent\n");
    // The answer is awaited before the next write; otherwise the write could reach the program
    // ahead of the mode change and succeed.
    QCOMPARE(read_line(sim), QString("mode silent"));
    QCOMPARE(plc_write_coil(1, 2598, 0), -1);

    sim.write("normal\n");
    // A record line printed for the silent write would be read here in place of the mode line and
    // fail the comparison.
    QCOMPARE(read_line(sim), QString("mode normal"));
    QCOMPARE(plc_write_coil(1, 2598, 0), 0);
    // Only the first three fields are compared, as the fourth differs from run to run.
    QCOMPARE(read_line(sim).section(' ', 0, 2), QString("coil 2598 0"));

    sim.write("quit\n");
    QVERIFY(sim.waitForFinished(wait_ms));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

void PlcSimProgramTest::ends_cleanly_on_request_data()
{
    QTest::addColumn<bool>("by_signal");
    QTest::newRow("SIGTERM") << true;
    QTest::newRow("quit") << false;
}

void PlcSimProgramTest::ends_cleanly_on_request()
{
    QFETCH(bool, by_signal);

    QProcess sim;
    sim.start(PLC_SIM_PATH, QStringList());
    QVERIFY(sim.waitForStarted(wait_ms));
    const QString device = read_line(sim);
    QVERIFY(!device.isEmpty());
    // Ending while a master holds the line open.
    QCOMPARE(plc_connect(device.toStdString()), 0);

    // On Unix terminate() sends SIGTERM, which a program may handle, unlike the signal sent by
    // kill().
    if (by_signal)
        sim.terminate();
    else
        sim.write("quit\n");
    QVERIFY(sim.waitForFinished(wait_ms));
    // A process that died of the unhandled signal would be reported as CrashExit, so this shows
    // that the program caught it and left by itself.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

void PlcSimProgramTest::records_into_a_log_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log_path = dir.filePath("plc.log");

    QProcess sim;
    sim.start(PLC_SIM_PATH, {"--log", log_path});
    QVERIFY(sim.waitForStarted(wait_ms));
    const QString device = read_line(sim);
    QVERIFY(!device.isEmpty());
    QCOMPARE(plc_connect(device.toStdString()), 0);
    QCOMPARE(plc_write_coil(3, 2600, 1), 0);
    QCOMPARE(plc_write_coil(3, 2600, 0), 0);
    sim.terminate();
    // The log is read only after the program has ended, so whatever it writes on its way out is in
    // the file.
    QVERIFY(sim.waitForFinished(wait_ms));
    QCOMPARE(sim.exitCode(), 0);

    QFile log(log_path);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The line end after the last record would otherwise give an empty third entry.
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("coil 2600 1 "));
    QVERIFY(lines[1].startsWith("coil 2600 0 "));
    QVERIFY(sim.readAllStandardOutput().trimmed().isEmpty());  // only the path went to stdout
}

QTEST_GUILESS_MAIN(PlcSimProgramTest)
#include "plc_sim_program_test.moc"
