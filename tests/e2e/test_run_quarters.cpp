// The report's figures over time: eight maps that fire exactly over the
// foreign matter, the last two also over 100 cells of good material each;
// only the last quarter shows them.

#include "run_quarters.h"

#include <QtTest>

namespace {

constexpr int64_t first_row = 50 * 1024;

const belt::Scene& scene()
{
    static const belt::Scene s(7);
    return s;
}

}  // namespace

class TestRunQuarters : public QObject {
    Q_OBJECT
private slots:
    void a_late_fault_shows_in_the_last_quarter_only()
    {
        std::vector<PairOrigin> origins;
        std::vector<SavedValveMap> received;
        int64_t good_cells_last = 0;
        for (int k = 0; k < 8; ++k) {
            const int64_t row = first_row + 1024 * k;
            const std::vector<uint8_t> foreign = scene().foreign_map(row, 1024);
            QByteArray map(32768, '\0');
            int false_fires = 0;
            for (size_t i = 0; i < foreign.size(); ++i) {
                const bool extra = k >= 6 && !foreign[i] && false_fires < 100 && i % 7 == 0;
                false_fires += extra;
                if (foreign[i] || extra)
                    map[int(i / 8)] = char(uint8_t(map[int(i / 8)]) | (1u << (i % 8)));
                if (k >= 6)
                    good_cells_last += !foreign[i];
            }
            PairOrigin o;
            o.index = uint64_t(k);
            o.classified = true;
            o.rgb_first_line = row;
            origins.push_back(o);
            received.push_back({uint32_t(k), 0, map});
        }
        const std::vector<Quarter> q = score_quarters(origins, received, scene());
        QCOMPARE(int(q.size()), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(q[size_t(i)].maps, 2);
            QCOMPARE(q[size_t(i)].first_line, first_row + 2048 * i);
            QCOMPARE(q[size_t(i)].score.hit, q[size_t(i)].score.objects);
            QCOMPARE(q[size_t(i)].score.fired_outside_foreign, i == 3 ? int64_t(200) : int64_t(0));
        }
        QCOMPARE(q[3].score.good_cells, good_cells_last);
        const QString text = QString::fromStdString(quarters_text(q, 4800));
        QVERIFY2(text.startsWith("  over time               by quarter of the belt, from the first map: 0.0-0.4 s good "
                                 "rejected 0.000 %"),
                 qPrintable(text));
        QVERIFY2(text.contains(QString("good rejected %1 %").arg(100.0 * 200 / double(good_cells_last), 0, 'f', 3)),
                 qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestRunQuarters)
#include "test_run_quarters.moc"
