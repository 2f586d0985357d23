#include "pipeline/deadline.h"

#include <QTest>
#include <limits>

class TestDeadline : public QObject {
    Q_OBJECT
private slots:
    // A negative timeout never passes; zero has passed at once; a long one
    // has not passed and has at most its whole length left.
    void deadline_bounds_a_wait_data()
    {
        QTest::addColumn<int>("timeout_ms");
        QTest::addColumn<bool>("passed");
        QTest::addColumn<long long>("least_left");
        QTest::addColumn<long long>("most_left");
        const long long none = std::numeric_limits<long long>::max();
        QTest::newRow("none") << -1 << false << none << none;
        QTest::newRow("zero") << 0 << true << std::numeric_limits<long long>::min() << 0LL;
        QTest::newRow("ten minutes") << 600000 << false << 1LL << 600000LL;
    }
    void deadline_bounds_a_wait()
    {
        QFETCH(int, timeout_ms);
        QFETCH(bool, passed);
        QFETCH(long long, least_left);
        QFETCH(long long, most_left);
        const Deadline deadline(timeout_ms);
        QCOMPARE(deadline.passed(), passed);
        const long long left = deadline.left_ms();
        QVERIFY2(left >= least_left && left <= most_left, qPrintable(QString::number(left)));
    }
};

QTEST_GUILESS_MAIN(TestDeadline)
#include "test_deadline.moc"
