// The report's last lines: the stretch of belt the maps covered, the model,
// and the classifier's time against the time a pair may take.

#include "run_labels.h"
#include "shadow_summary.h"

#include <QtTest>

class TestRunLabels : public QObject {
    Q_OBJECT
private slots:
    void the_stretch_spans_every_placed_map()
    {
        std::vector<PairOrigin> origins(3);
        origins[0].rgb_first_line = 16384;
        origins[2].rgb_first_line = 16384 + 2048;   // the one between has no place
        const auto s = belt_stretch(origins);
        QVERIFY(s);
        QCOMPARE(s->first_line, int64_t(16384));
        QCOMPARE(s->end_line, int64_t(16384 + 3072));
        QVERIFY(!belt_stretch(std::vector<PairOrigin>(2)));
        RunLabels labels;
        labels.seed = 7;
        labels.realistic = true;
        labels.model = "m:f version 2";
        QCOMPARE(QString::fromStdString(labels_text(labels, s)),
                 QString("  belt stretch            realistic, seed 7: lines 16384 to 19455\n"
                         "  model                   m:f version 2\n"));
    }

    void the_budget_is_a_frame_of_lines_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("median");
        QTest::addColumn<double>("max");
        QTest::addColumn<QString>("text");
        QTest::newRow("within") << 4800.0 << 21.3 << 50.0
                                << "213 ms a pair at 4800 lines/s: median 21.3 ms (10.0 % of it), max 50.0 ms";
        QTest::newRow("a slow pair") << 4800.0 << 21.3 << 300.0
                                     << "213 ms a pair at 4800 lines/s: median 21.3 ms (10.0 % of it), max 300.0 ms "
                                        "(over it)";
        QTest::newRow("over") << 2400.0 << 500.0 << 600.0
                              << "427 ms a pair at 2400 lines/s: the model (m) takes 500.0 ms, OVER it: too slow for "
                                 "the belt";
    }
    void the_budget_is_a_frame_of_lines()
    {
        QFETCH(double, rate);
        QFETCH(double, median);
        QFETCH(double, max);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(budget_line(rate, median, max, 10, "m")),
                 QString("  classifier budget       ") + text + "\n");
        QCOMPARE(QString::fromStdString(budget_line(rate, median, max, 0, "m")), QString());
    }

    // The kit's pair log as it writes it, live and shadow lines mixed.
    void the_shadow_is_summed_from_the_pair_log()
    {
        const std::vector<std::string> log = {
            "model live:f version 1",
            "shadow other:g version 2",
            "pair 0 classified in 900 us",
            "pair 0 shadow in 2000 us: spectral live 100 shadow 80 both 60, rgb live 10 shadow 0 both 0",
            "pair 1 classified in 950 us",
            "pair 1 shadow skipped: the next pair is waiting",
            "pair 2 classified in 910 us",
            "pair 2 shadow in 4000 us: spectral live 0 shadow 20 both 0, rgb live 0 shadow 0 both 0",
        };
        const ShadowSummary s = read_shadow_lines(log);
        QCOMPARE(QString::fromStdString(s.model), QString("other:g version 2"));
        QCOMPARE(s.ns, (std::vector<int64_t>{2000000, 4000000}));
        QCOMPARE(s.both, int64_t(60));
        QCOMPARE(s.either, int64_t(120 + 10 + 20));   // 100 + 80 - 60, 10, 20
        QCOMPARE(s.skipped, 1);
        const QString text = QString::fromStdString(shadow_text(s, 213.3));
        QVERIFY2(text.startsWith("  shadow model            other:g version 2: 2 pairs, median ") &&
                     text.contains("marks agree 40.0 % with the live model's") && text.contains("1 skipped"),
                 qPrintable(text));
        QVERIFY(shadow_text(read_shadow_lines({"model live:f version 1"}), 213.3).empty());
    }
};

QTEST_GUILESS_MAIN(TestRunLabels)
#include "test_run_labels.moc"
