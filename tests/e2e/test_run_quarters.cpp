// The report's figures over time: eight maps that fire exactly over the
// foreign matter of the slots the lower machine fired them on, the last two
// also over 100 cells of good material each; their frames lay 300 lines
// further on, so only a placing by slot shows the last quarter alone at
// fault and the others clean.

#include "run_quarters.h"
#include "valve_map_hash.h"

#include <QtTest>

namespace {

constexpr int64_t start = 50 * 1024;   // the run's "st", in encoder pulses
constexpr int64_t frames_shift = 300;

const belt::Scene& scene()
{
    static const belt::Scene s(7);
    return s;
}

struct Run {
    LowerRuns lower;
    std::vector<SavedValveMap> received;
    std::vector<PairOrigin> origins;
    int64_t good_cells_last = 0;   // of the last two slots
};

Run fixture()
{
    Run r;
    LowerRun run;
    run.start_position = start;
    run.end_position = start + 9 * 1024;   // slots 0-7 passed the valves
    for (int k = 0; k < 8; ++k) {
        const int64_t slot = start + 1024 * k;
        const std::vector<uint8_t> foreign = scene().foreign_map(slot, 1024);
        QByteArray map(32768, '\0');
        int false_fires = 0;
        for (size_t i = 0; i < foreign.size(); ++i) {
            const bool extra = k >= 6 && !foreign[i] && false_fires < 100 && i % 7 == 0;
            false_fires += extra;
            if (foreign[i] || extra)
                map[int(i / 8)] = char(uint8_t(map[int(i / 8)]) | (1u << (i % 8)));
            if (k >= 6)
                r.good_cells_last += !foreign[i];
        }
        PairOrigin o;
        o.index = uint64_t(k);
        o.classified = true;
        o.rgb_first_line = slot + frames_shift;
        o.spectral_first_line = slot + frames_shift;
        o.map_hash = valve_map_hash(reinterpret_cast<const uint8_t*>(map.constData()), size_t(map.size()));
        r.origins.push_back(o);
        r.received.push_back({uint32_t(k), 0, map});
        run.maps.push_back({size_t(k), slot});   // each in time for its slot
    }
    r.lower.runs.push_back(run);
    r.lower.maps = 8;
    return r;
}

}  // namespace

class TestRunQuarters : public QObject {
    Q_OBJECT
private slots:
    void a_late_fault_shows_in_the_last_quarter_only()
    {
        const Run r = fixture();
        const std::vector<Quarter> q = score_quarters(r.lower, r.received, r.origins, scene());
        QCOMPARE(int(q.size()), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(q[size_t(i)].owed, 2);
            QCOMPARE(q[size_t(i)].first_line, start + 2048 * i);
            QCOMPARE(q[size_t(i)].end_line, start + 2048 * (i + 1));
            QVERIFY(q[size_t(i)].score.objects > 0);
            QCOMPARE(q[size_t(i)].score.hit, q[size_t(i)].score.objects);
            QCOMPARE(q[size_t(i)].score.fired_outside_foreign, i == 3 ? int64_t(200) : int64_t(0));
        }
        QCOMPARE(q[3].score.good_cells, r.good_cells_last);
        const QString text = QString::fromStdString(quarters_text(q, 4800));
        QVERIFY2(text.startsWith("  over time               by quarter of the belt, from the first map: 0.0-0.4 s good "
                                 "rejected 0.000 %"),
                 qPrintable(text));
        QVERIFY2(text.contains(QString("good rejected %1 %").arg(100.0 * 200 / double(r.good_cells_last), 0, 'f', 3)),
                 qPrintable(text));
    }

    // The fixture tells the two placings apart: on its frames' lines the
    // same maps fire beside the foreign matter.
    void the_frames_lines_would_score_otherwise()
    {
        const Run r = fixture();
        std::vector<PlacedMap> on_frames;
        for (size_t k = 0; k < r.origins.size(); ++k)
            on_frames.push_back({*r.origins[k].rgb_first_line,
                                 reinterpret_cast<const uint8_t*>(r.received[k].map.constData())});
        const BeltScore s = score_maps(on_frames, scene());
        QVERIFY(s.fired_outside_foreign > 200);
    }

    // A slot whose map never came is scored as firing nothing, in its quarter.
    void a_slot_without_its_map_counts_in_its_quarter()
    {
        Run r = fixture();
        r.lower.runs[0].maps.resize(7);   // the last map lost on the way
        r.lower.maps = 7;
        const std::vector<Quarter> q = score_quarters(r.lower, r.received, r.origins, scene());
        QCOMPARE(int(q.size()), 4);
        QCOMPARE(q[3].owed, 2);
        QVERIFY(q[3].score.hit < q[3].score.objects);
        QVERIFY(q[3].score.fired_outside_foreign >= 100 && q[3].score.fired_outside_foreign < 200);
    }
};

QTEST_GUILESS_MAIN(TestRunQuarters)
#include "test_run_quarters.moc"
