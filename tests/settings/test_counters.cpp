/*
 * Drives the lamp and running-time counters with a clock the tests move by hand, so hours pass at
 * once. Each run goes through start_counting and end_counting on one SystemRecord, and the totals
 * must grow by whole seconds. Other tests cover a stop without a start, the conversion to hours
 * and the lines written to the system file.
 */
#include "settings/system_record.h"

#include <QTest>
#include <memory>

// A run is a sequence of (start, stop after ms, reset lamp during the run).
struct Run {
    int64_t ms;
    bool reset_lamp_midway;
};
Q_DECLARE_METATYPE(std::vector<Run>)

class TestCounters : public QObject {
    Q_OBJECT
private slots:
    void runs_data()
    {
        QTest::addColumn<uint>("lamp_before");
        QTest::addColumn<uint>("run_before");
        QTest::addColumn<std::vector<Run>>("runs");
        QTest::addColumn<uint>("lamp_after");
        QTest::addColumn<uint>("run_after");
        QTest::newRow("999 ms adds nothing") << 10u << 20u << std::vector<Run>{{999, false}} << 10u << 20u;
        // Each run drops its own fraction: 1900 ms adds 1 s, so ten runs add 10 s and not 19.
        QTest::newRow("ten runs of 1.9 s add 10 s")
            << 0u << 0u << std::vector<Run>(10, Run{1900, false}) << 10u << 10u;
        // The measured time wraps after a day: 90000 s - 86400 s leaves 3600 s.
        QTest::newRow("25 hours count as 1 hour")
            << 0u << 0u << std::vector<Run>{{25LL * 3600 * 1000, false}} << 3600u << 3600u;
        // The reset takes away the 500 s from before, but the stop still adds the whole run, so
        // the lamp ends at 90 s and not at 45. The running time is untouched by it: 1000 + 90.
        QTest::newRow("lamp reset during a run")
            << 500u << 1000u << std::vector<Run>{{90'000, true}} << 90u << 1090u;
    }
    void runs()
    {
        QFETCH(uint, lamp_before);
        QFETCH(uint, run_before);
        QFETCH(std::vector<Run>, runs);
        QFETCH(uint, lamp_after);
        QFETCH(uint, run_after);
        // The clock function holds the same shared value, so moving *now moves the record's time.
        auto now = std::make_shared<int64_t>(1'000'000);
        SystemRecord record([now] { return *now; });
        record.lamp_seconds = lamp_before;
        record.run_seconds = run_before;
        for (const Run& run : runs) {
            start_counting(record);
            *now += run.ms / 2;
            // Falls halfway through the run. The second step is the remainder, which keeps odd
            // lengths exact: 999 is 499 + 500.
            if (run.reset_lamp_midway)
                record.lamp_seconds = 0;
            *now += run.ms - run.ms / 2;
            end_counting(record);
        }
        QCOMPARE(record.lamp_seconds, lamp_after);
        QCOMPARE(record.run_seconds, run_after);
    }

    // A start is used up by its stop. The second stop comes 60 s later and must leave both totals
    // at 5 s. The clock begins at 0, so a start at time 0 has to count as a real one.
    void stop_without_started_run_adds_nothing()
    {
        auto now = std::make_shared<int64_t>(0);
        SystemRecord record([now] { return *now; });
        start_counting(record);
        *now += 5000;
        end_counting(record);
        QCOMPARE(record.run_seconds, 5u);
        // A failed start never starts counting; its stop must not book the
        // time since the earlier run's start.
        *now += 60'000;
        end_counting(record);
        QCOMPARE(record.run_seconds, 5u);
        QCOMPARE(record.lamp_seconds, 5u);
    }

    // A timer that was never started gives 0 and not the clock's reading, which is nonzero here so
    // that the two can be told apart.
    void null_timer_gives_zero()
    {
        DayTimer timer([] { return int64_t(123456); });
        QVERIFY(timer.is_null());
        QCOMPARE(timer.elapsed(), int64_t(0));
    }

    void hours_data()
    {
        QTest::addColumn<uint>("seconds");
        QTest::addColumn<uint>("hours");
        QTest::newRow("one second short of two hours") << 7199u << 1u;
        QTest::newRow("two hours") << 7200u << 2u;
        QTest::newRow("one second short of an hour") << 3599u << 0u;
    }
    void hours()
    {
        QFETCH(uint, seconds);
        QFETCH(uint, hours);
        // Started hours do not count: 7199 s is still 1 hour.
        QCOMPARE(whole_hours(seconds), hours);
    }

    void file_lines_after_lamp_reset()
    {
        SystemRecord record;
        SystemFile loaded;
        loaded.lamp_seconds = 777;
        // The carriage return belongs to the loaded text and has to come back unchanged when the
        // file is written.
        loaded.password = "4321\r";
        loaded.run_seconds = 12345;
        take_system_file(record, loaded);
        record.lamp_seconds = 0;
        SystemFile written = system_file_of(record);
        // The lines come in the order lamp, password, running time. Only the lamp's line shows the
        // reset; the other two are as loaded.
        QCOMPARE(format_system_lines(written), (std::vector<std::string>{"0", "4321\r", "12345"}));
    }
};

QTEST_APPLESS_MAIN(TestCounters)
#include "test_counters.moc"
