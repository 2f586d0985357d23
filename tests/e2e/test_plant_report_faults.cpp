// The sorting report on runs whose cameras miss trigger pulses: its hit
// figure equals a recount from the lower machine's own log and the belt's
// record, and every map fires its pair's rows where they lie on the belt.

#include "hits_recounted.h"
#include "plant_run.h"

#include <QtTest>

#include <cmath>

class TestPlantReportFaults : public QObject {
    Q_OBJECT
private slots:
    void faulted_runs_are_scored_as_a_lower_machine_fires_them_data()
    {
        // The faults at a third and two thirds of the run (in seconds of it).
        QTest::addColumn<QString>("faults");
        QTest::newRow("RGB misses 300 pulses") << "%1:rgb-miss=300";
        QTest::newRow("spectral misses 256 pulses") << "%1:spectral-miss=256";
        QTest::newRow("RGB misses one pulse in 100 for a while") << "%1:rgb-miss-every=100,%2:rgb-miss-every=0";
    }
    void faulted_runs_are_scored_as_a_lower_machine_fires_them()
    {
        QFETCH(QString, faults);
        // A number of frames of belt at whatever pace it runs here.
        const double seconds = std::ceil(E2E_FAULT_FRAMES * 1024.0 / E2E_LINE_RATE);
        PlantRun run;
        QVERIFY(run.dir.isValid());
        run.start({"--seconds", QString::number(seconds), "--faults",
                   faults.arg(seconds / 3, 0, 'f', 1).arg(2 * seconds / 3, 0, 'f', 1)});
        QVERIFY2(run.finish(), run.output.right(4000).constData());
        QVERIFY2(run.sanitizers_quiet(), run.output.right(8000).constData());
        QVERIFY(run.output.contains("trigger pulses: check its encoder input ***"));
        const Values v = read_values(run.values_path());
        verify_hits_recounted(v, run.workdir());
        // Every map compared lies where its slot fires: within the 12 pulses
        // a pair may be laid early and a spectral line.
        QVERIFY(v.value("maps_compared") > 5);
        QVERIFY2(std::abs(v.value("stretch_offset_largest")) <= 12 + 4,
                 qPrintable(QString::number(v.value("stretch_offset_largest"))));
    }
};

QTEST_GUILESS_MAIN(TestPlantReportFaults)
#include "test_plant_report_faults.moc"
