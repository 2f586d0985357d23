// The classifier's time a pair against the belt's: the medians of the last
// pairs, so one long pair is no model over its budget.
#include "pipeline/pair_budget.h"

#include <QTest>

namespace {

// 1024 lines at 4,800 lines/s.
constexpr double nominal_ms = 1024.0 * 1000.0 / 4800.0;

QList<double> ms_list(std::initializer_list<double> values)
{
    return QList<double>(values);
}

}  // namespace

class TestPairBudget : public QObject {
    Q_OBJECT
private slots:
    void over_or_within_data()
    {
        QTest::addColumn<int>("places_apart");       // between the pairs given
        QTest::addColumn<QList<double>>("answers");  // ms, in order
        QTest::addColumn<bool>("over");
        QTest::addColumn<double>("answer_ms");
        QTest::addColumn<double>("budget_ms");
        QTest::newRow("well within") << 1 << ms_list({90, 110, 100, 100, 100, 95, 105}) << false << 100.0
                                     << nominal_ms;
        QTest::newRow("a model sleeping past it") << 1 << ms_list({400, 410, 420, 400, 405}) << true << 405.0
                                                  << nominal_ms;
        QTest::newRow("one warm-up pair of 4 s") << 1 << ms_list({4000, 100, 100, 100, 100, 100}) << false << 100.0
                                                 << nominal_ms;
        QTest::newRow("a stop of 4 s mid-run")
            << 1 << ms_list({100, 100, 100, 100, 100, 4000, 100, 100, 100}) << false << 100.0 << nominal_ms;
        QTest::newRow("too few answers to tell") << 1 << ms_list({400, 400, 400, 400}) << false << 0.0 << 0.0;
        // Behind, it gets every third place: the belt's pace is still per place.
        QTest::newRow("every third place given") << 3 << ms_list({600, 600, 600, 600, 600, 600}) << true << 600.0
                                                 << nominal_ms;
        QTest::newRow("the older answers forgotten")
            << 1 << ms_list({400, 400, 400, 400, 400, 400, 400, 400, 400, 100, 100, 100, 100, 100}) << false << 100.0
            << nominal_ms;
    }
    void over_or_within()
    {
        QFETCH(int, places_apart);
        QFETCH(QList<double>, answers);
        PairBudget b;
        int64_t ns = 5'000'000'000;
        int64_t place = 7;
        for (double a : answers) {
            b.pair_at(place, ns);
            b.answered(int64_t(a * 1e6));
            place += places_apart;
            ns += int64_t(places_apart * nominal_ms * 1e6);
        }
        QTEST(b.over(), "over");
        QFETCH(double, answer_ms);
        QFETCH(double, budget_ms);
        QVERIFY2(qAbs(b.answer_ms() - answer_ms) < 1e-6, qPrintable(QString::number(b.answer_ms())));
        QVERIFY2(qAbs(b.budget_ms() - budget_ms) < 1e-3, qPrintable(QString::number(b.budget_ms())));
    }

    void a_new_run_starts_unknown()
    {
        PairBudget b;
        for (int i = 0; i < 9; ++i) {
            b.pair_at(i, 1'000'000'000 + int64_t(i * nominal_ms * 1e6));
            b.answered(400'000'000);
        }
        QVERIFY(b.over());
        b.begin();
        QVERIFY(!b.over());
        QCOMPARE(b.answer_ms(), 0.0);
        QCOMPARE(b.budget_ms(), 0.0);
    }

    // A frame without a completion time, or one of an earlier place, adds
    // no pace.
    void unknown_times_add_no_pace()
    {
        PairBudget b;
        b.pair_at(0, 1'000'000'000);
        b.pair_at(1, 0);
        b.pair_at(2, 1'000'000'000 + int64_t(2 * nominal_ms * 1e6));
        b.pair_at(3, 1'000'000'000 + int64_t(3 * nominal_ms * 1e6));
        b.pair_at(4, 1'000'000'000 + int64_t(4 * nominal_ms * 1e6));
        b.pair_at(5, 1'000'000'000 + int64_t(5 * nominal_ms * 1e6));
        QVERIFY2(qAbs(b.budget_ms() - nominal_ms) < 1e-3, qPrintable(QString::number(b.budget_ms())));
    }
};

QTEST_APPLESS_MAIN(TestPairBudget)
#include "test_pair_budget.moc"
