// The six PLC sequences on the wire: a real RTU exchange over a pseudo-terminal
// with the simulated PLC, checked for coil order, values and minimum pauses.

#include "links/plc_link.h"
#include "links/plc_sequences.h"
#include "plc_slave.h"
#include "stdout_capture.h"

#include <QtTest>

#include <chrono>
#include <utility>

using Clock = std::chrono::steady_clock;

// One expected coil write. min_gap_ms is the pause at full length, so the test divides it by the
// row's divisor before comparing. The first entry's gap is not looked at, since there is no
// earlier write to measure from.
struct ExpectedWrite {
    int coil;
    int value;
    int min_gap_ms;  // after the previous write
};
using ExpectedWrites = QVector<ExpectedWrite>;

// Qt Test keeps the table's cells as QVariant values, so a column of one of these types, and its
// QFETCH, needs the type declared here.
Q_DECLARE_METATYPE(const PlcSequence*)
Q_DECLARE_METATYPE(ExpectedWrites)
Q_DECLARE_METATYPE(PlcButtons)

static qint64 ms_between(Clock::time_point from, Clock::time_point to)
{
    // The cast cuts off fractions: 9.9 ms counts as 9. A gap just short of its minimum therefore
    // fails and is never rounded up to pass.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class PlcSequenceTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each data row, even when a failed check has left the test early, so
    // the release does not depend on the body reaching its end.
    void cleanup() { plc_release(); }

    void sequence_writes_coils_in_order_data();
    void sequence_writes_coils_in_order();
    void injected_sleep_runs_between_the_writes();
};

void PlcSequenceTest::sequence_writes_coils_in_order_data()
{
    QTest::addColumn<const PlcSequence*>("sequence");
    QTest::addColumn<ExpectedWrites>("expected");
    QTest::addColumn<int>("min_tail_ms");  // from the last write to the return
    QTest::addColumn<PlcButtons>("conveyor");
    QTest::addColumn<PlcButtons>("lamp");
    // Pauses played at 1/divisor of their length; the automatic start, which
    // has both lengths, runs at the real ones.
    QTest::addColumn<int>("divisor");

    // Reads as: 2048 set to 1, at least 1000 ms, then 2580 and 2575 with no pause required between
    // them. At divisor 100 the required pause is 10 ms.
    QTest::newRow("conveyor on") << &plc_conveyor_on
        << ExpectedWrites{{2048, 1, 0}, {2580, 1, 1000}, {2575, 1, 0}}
        << 0 << PlcButtons::on << PlcButtons::untouched << 100;
    QTest::newRow("conveyor off") << &plc_conveyor_off
        << ExpectedWrites{{2048, 1, 0}, {2580, 0, 1000}, {2575, 0, 0}}
        << 0 << PlcButtons::off << PlcButtons::untouched << 100;
    QTest::newRow("lamp on") << &plc_lamp_on
        << ExpectedWrites{{2048, 1, 0}, {2579, 1, 1000}, {2068, 1, 0}}
        << 0 << PlcButtons::untouched << PlcButtons::on << 100;
    QTest::newRow("lamp off") << &plc_lamp_off
        << ExpectedWrites{{2048, 1, 0}, {2579, 0, 1000}, {2068, 0, 0}}
        << 0 << PlcButtons::untouched << PlcButtons::off << 100;
    // The full-length row: 1000 ms after the first write, 2000 ms before the last and 2000 ms
    // after it, so it takes at least five seconds.
    QTest::newRow("automatic start") << &plc_auto_start_sequence
        << ExpectedWrites{{2048, 0, 0}, {2600, 1, 1000}, {2602, 1, 0}, {2598, 1, 0}, {2599, 1, 2000}}
        << 2000 << PlcButtons::on << PlcButtons::on << 1;
    QTest::newRow("automatic stop") << &plc_auto_stop_sequence
        << ExpectedWrites{{2048, 0, 0}, {2600, 0, 1000}, {2602, 0, 0}, {2598, 0, 0}, {2599, 0, 0}}
        << 0 << PlcButtons::off << PlcButtons::off << 100;
}

void PlcSequenceTest::sequence_writes_coils_in_order()
{
    QFETCH(const PlcSequence*, sequence);
    QFETCH(ExpectedWrites, expected);
    QFETCH(int, min_tail_ms);
    QFETCH(PlcButtons, conveyor);
    QFETCH(PlcButtons, lamp);
    QFETCH(int, divisor);

    // The simulated PLC has to be started first, because the master connects to its device path.
    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    {
        // The connect message gets a capture of its own, so it cannot turn up in the one around
        // the run, which has to stay empty.
        StdoutCapture out;
        QCOMPARE(plc_connect(slave.device_path()), 0);
        QCOMPARE(out.text(), QString("connect plc success\n"));
    }

    StdoutCapture out;
    // Divisor 1 leaves out the second argument and so runs the default sleep. The other rows hand
    // in a shortened one: 1000 / 100 sleeps 10 ms, the same integer division as in the checks
    // below.
    const int failed = divisor == 1 ? run_plc_sequence(sequence->steps)
                                    : run_plc_sequence(sequence->steps, [divisor](int ms) { plc_thread_sleep(ms / divisor); });
    // Taken before the capture is read, or the time spent reading would count as part of the tail.
    const Clock::time_point returned = Clock::now();
    // Ends the capture before the checks, so that their failure messages go to the real standard
    // output.
    const QString printed = out.text();
    QCOMPARE(failed, 0);
    QCOMPARE(printed, QString());

    const std::vector<PlcSlave::CoilWrite> writes = slave.writes();
    // A failed comparison returns from the test, so the indexing below and writes.back() run only
    // on a list of the expected length.
    QCOMPARE(int(writes.size()), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(writes[i].coil, expected[i].coil);
        QCOMPARE(writes[i].value, expected[i].value);
        QVERIFY(writes[i].mode == PlcSlave::Mode::normal);
        if (i > 0) {
            const qint64 gap = ms_between(writes[i - 1].time, writes[i].time);
            // Only a lower limit is checked: a busy machine may stretch a pause but must not make
            // the test fail.
            QVERIFY2(gap >= expected[i].min_gap_ms / divisor,
                     qPrintable(QString("write %1 came %2 ms after the previous one").arg(i).arg(gap)));
        }
    }
    const qint64 tail = ms_between(writes.back().time, returned);
    QVERIFY2(tail >= min_tail_ms / divisor, qPrintable(QString("returned %1 ms after the last write").arg(tail)));

    QCOMPARE(sequence->conveyor, conveyor);
    QCOMPARE(sequence->lamp, lamp);
}

// The glue may hand in its own sleep; it must come between the same writes as
// the real one.
void PlcSequenceTest::injected_sleep_runs_between_the_writes()
{
    PlcSlave slave;
    QCOMPARE(slave.start(), 0);
    QCOMPARE(plc_connect(slave.device_path()), 0);

    QVector<std::pair<int, int>> sleeps;  // (writes seen so far, ms)
    // The injected function does not wait; it notes how many writes the slave has seen and the
    // length asked for. The test therefore checks the full-length pauses without spending their
    // time.
    QCOMPARE(run_plc_sequence(plc_auto_start_sequence.steps,
                              [&](int ms) { sleeps.append({int(slave.writes().size()), ms}); }),
             0);

    // The 1000 ms pause comes after the first write, one of 2000 ms before the fifth and another
    // after it. The last shows that the sequence also ends on a pause.
    const QVector<std::pair<int, int>> expected{{1, 1000}, {4, 2000}, {5, 2000}};
    QCOMPARE(sleeps, expected);
    QCOMPARE(int(slave.writes().size()), 5);
}

QTEST_GUILESS_MAIN(PlcSequenceTest)
#include "plc_sequence_test.moc"
