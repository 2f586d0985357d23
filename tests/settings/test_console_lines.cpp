// Console lines printed at once from several threads, the PLC's reports
// among them, each reach standard output whole.
#include "threads/console.h"
#include "links/plc_link.h"
#include "stdout_capture.h"

#include <QSet>
#include <QTest>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

class TestConsoleLines : public QObject {
    Q_OBJECT
private slots:
    // Four threads print numbered lines while a fifth makes failing coil writes, which report on
    // their own path. Afterwards each captured line has to be one that was meant to be printed.
    void every_line_goes_out_whole()
    {
        constexpr int threads = 4;
        constexpr int lines_each = 3000;
        constexpr int plc_reports = 3000;
        QVERIFY(plc == nullptr);  // every coil write fails and says so
        // Holds each line that may appear. Two lines run together, or a torn piece of one, match
        // no entry.
        QSet<QString> printed;
        printed.insert("write plc failed");
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < lines_each; ++i)
                printed.insert(QString("*** classifier link lost: thread %1 line %2 ***").arg(t).arg(i));

        StdoutCapture out;
        std::atomic<int> ready{0};
        // A start gate: each thread counts itself in and spins until all five are there. Without
        // it the first thread could be done before the last had started, and nothing would
        // overlap.
        auto wait_for_all = [&] {
            ++ready;
            while (ready.load() < threads + 1)
                std::this_thread::yield();
        };
        std::vector<std::thread> workers;
        // t is captured by value, since the loop changes it while the threads run.
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                wait_for_all();
                for (int i = 0; i < lines_each; ++i)
                    console_line("*** classifier link lost: thread " + std::to_string(t) + " line " +
                                 std::to_string(i) + " ***");
            });
        workers.emplace_back([&] {
            wait_for_all();
            for (int i = 0; i < plc_reports; ++i)
                plc_write_coil(1, 0, 1);
        });
        for (auto& w : workers)
            w.join();

        const QStringList lines = out.lines();
        // 4 * 3000 + 3000 = 15000 lines; a lost line or a line end in the wrong place changes the
        // count.
        QCOMPARE(lines.size(), threads * lines_each + plc_reports);
        int spliced = 0;
        QString first_bad;
        // spliced grows only for unknown lines, and its old value is 0 only at the first, which is
        // the one kept for the message.
        for (const QString& line : lines)
            if (!printed.contains(line) && spliced++ == 0)
                first_bad = line;
        QVERIFY2(spliced == 0, qPrintable(QString("%1 lines spliced, first: \"%2\"").arg(spliced).arg(first_bad)));
        // The set cannot tell how often a line came, so the repeated report is counted separately.
        QCOMPARE(lines.count("write plc failed"), plc_reports);
    }
};

QTEST_APPLESS_MAIN(TestConsoleLines)
#include "test_console_lines.moc"
