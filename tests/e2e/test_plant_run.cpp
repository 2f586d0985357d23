// The main job, end to end: sorter_plant runs the whole machine on the
// simulated plant (every peer a process of its own, on free ports, its own
// pseudo-terminal and working directory) for a few seconds of belt, and its
// sorting report tells what reached the valves.
//
// The belt runs at a rate well below what the machine sustains, so a dropped
// frame means a fault, not a busy machine; a zero map may be either.

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>


#include <cmath>
#include <csignal>

#include "plant_run.h"
#include "hits_recounted.h"

namespace {

// What every clean run must show, however long it sorted.
void verify_clean_run(const Values& v, const QStringList& sys_parameter)
{
    // Every frame pair produced one valve map, and the lower machine got each
    // one, equal to the map emitted for its place.
    QVERIFY(v.value("pairs_handled") > 0);
    QCOMPARE(v.value("maps_emitted"), v.value("pairs_handled"));
    QCOMPARE(v.value("maps_received"), v.value("pairs_handled"));
    QCOMPARE(v.value("maps_matching"), v.value("maps_received"));
    QCOMPARE(v.value("maps_in_order"), 1.0);
    QVERIFY(!v.contains("first_mismatch"));
    // Every pair classified or given a zero map: a busy machine may leave
    // the classifier behind, or a capture thread (a line due while no buffer
    // was queued is lost); each frame dropped is a zero map, each lost line
    // spoils one frame at most, every other frame is whole.
    QVERIFY(v.value("zero_maps", -1) >= 0);
    QCOMPARE(v.value("maps_classified") + v.value("zero_maps"), v.value("pairs_handled"));
    QVERIFY(v.value("spectral_dropped", -1) >= 0 && v.value("rgb_dropped", -1) >= 0);
    QVERIFY(v.value("spectral_dropped") + v.value("rgb_dropped") <= v.value("zero_maps"));
    QVERIFY(v.value("spectral_lines_lost", -1) >= 0 && v.value("rgb_lines_lost", -1) >= 0);
    QVERIFY(v.value("spectral_frames_short", -1) >= 0);
    QVERIFY(v.value("spectral_frames_short") <= v.value("spectral_lines_lost"));
    // An RGB buffer is a whole frame: a lost one is a gap of one frame.
    QVERIFY(v.value("rgb_gaps", -1) >= 0);
    QVERIFY(v.value("rgb_gaps") <= std::ceil(v.value("rgb_lines_lost") / 1024));
    // At most the one frame whose partner never came is left unpaired.
    QVERIFY(v.value("spectral_frames") - v.value("pairs_handled") <= 1);
    QVERIFY(v.value("rgb_frames") - v.value("pairs_handled") <= 1);
    // Every map placed on the belt.
    QCOMPARE(v.value("maps_unplaced", -1), 0.0);
    QCOMPARE(v.value("latency_maps"), v.value("maps_received"));
    QVERIFY(v.value("latency_median_ms") > 0);
    // The lower machine fired one run from its "st": every stretch that
    // passed the valves before the stop fired by its map, given up as late
    // or left without one.
    QCOMPARE(v.value("lower_runs"), 1.0);
    QVERIFY(v.value("slots") >= v.value("pairs_handled") - 3);
    QCOMPARE(v.value("slots_fired") + v.value("maps_late") + v.value("slots_without_map"), v.value("slots"));
    QVERIFY(v.value("maps_compared") >= v.value("slots_fired"));

    // The counters: booked into ./sys_parameter by the stop, and the lamp
    // time the monitor was told is the one on file.
    QCOMPARE(sys_parameter.size(), 4);
    QCOMPARE(sys_parameter[1], QString("1234"));
    QCOMPARE(sys_parameter[0].toDouble(), v.value("lamp_seconds"));
    QCOMPARE(sys_parameter[2].toDouble(), v.value("run_seconds"));
    QCOMPARE(v.value("monitor_lamp_seconds"), v.value("lamp_seconds"));
    QCOMPARE(v.value("run_seconds_added"), v.value("lamp_seconds_added"));
    // The timers run from after the PLC's automatic start to after its stop.
    QVERIFY(v.value("lamp_seconds_added") >= std::floor(v.value("belt_seconds")));
    QVERIFY(v.value("lamp_seconds_added") <= v.value("belt_seconds") + 5);
}

}  // namespace

class TestPlantRun : public QObject {
    Q_OBJECT
private slots:
    void a_short_run_sorts_the_belt()
    {
        PlantRun run;
        QVERIFY(run.dir.isValid());
        run.start({"--seconds", QString::number(E2E_SECONDS), "--screenshots", run.dir.filePath("shots")});
        QVERIFY2(run.finish(), run.output.right(4000).constData());
        QVERIFY(run.output.contains("Sorting report"));
        QVERIFY2(run.sanitizers_quiet(), run.output.right(8000).constData());
        QVERIFY(run.output.contains("plant: the machine would now run \"poweroff\""));
        const Values v = read_values(run.values_path());
        verify_clean_run(v, read_lines(run.workdir() + "/sys_parameter"));
        verify_hits_recounted(v, run.workdir());
        QVERIFY(QFile::exists(run.report_path()));
        // The five pages, taken while the belt ran.
        for (int page = 0; page < 5; ++page) {
            QFile png(run.dir.filePath(QString("shots/page-%1.png").arg(page)));
            QVERIFY2(png.open(QIODevice::ReadOnly), qPrintable(png.fileName()));
            QCOMPARE(png.read(8), QByteArray("\x89PNG\r\n\x1a\n"));
            // The header chunk: the form's 1024 x 768, big-endian.
            const QByteArray header = png.read(16);
            QCOMPARE(header.mid(4, 4), QByteArray("IHDR"));
            QCOMPARE(header.mid(8, 8).toHex(), QByteArray("0000040000000300"));
        }

        // The frame pairs of the stretch of belt sorted, and no more.
        const double pairs_due = v.value("belt_seconds") * E2E_LINE_RATE / 1024;
        QVERIFY2(v.value("pairs_handled") >= pairs_due - 3 && v.value("pairs_handled") <= pairs_due + 2,
                 qPrintable(QString("%1 pairs for %2 due").arg(v.value("pairs_handled")).arg(pairs_due)));
        // The classifier marks foreign matter and little else.
        // The scene lays about three foreign objects on a frame's stretch;
        // those on the stretches that passed the valves are judged.
        QVERIFY2(v.value("foreign_objects") >= v.value("slots"),
                 qPrintable(QString("%1 objects on %2 slots").arg(v.value("foreign_objects")).arg(v.value("slots"))));
        // Objects under pairs left to zero maps are not hit. The classifier's
        // own shares, on its frames' lines: where the lower machine fires the
        // maps adds the cameras' offset from their slots (a few lines here,
        // some ms of the start under the sanitizers), which the report shows
        // and the hit figure's recount above holds to.
        const double classified_share = v.value("maps_classified") / v.value("pairs_handled");
        const double frames_hit = v.value("frames_foreign_hit") / v.value("frames_foreign_objects");
        QVERIFY2(frames_hit >= 0.95 * classified_share,
                 qPrintable(QString("%1 with %2 of the pairs classified").arg(frames_hit).arg(classified_share)));
        const double outside = v.value("frames_fired_outside_foreign");
        QVERIFY2(outside / v.value("frames_fired_cells") <= 0.10, qPrintable(QString::number(outside)));
        QVERIFY2(outside / v.value("frames_good_cells") <= 0.001, qPrintable(QString::number(outside)));
    }

    void an_interrupt_ends_the_run_cleanly_with_its_report()
    {
        PlantRun run;
        QVERIFY(run.dir.isValid());
        run.start({"--seconds", "600"});
        // Once the first map has reached the lower machine.
        QVERIFY2(run.wait_for_output(QRegularExpression("s sorting: \\d+ frame pairs, [1-9]\\d* maps at the lower"),
                                     run_limit_ms),
                 run.output.right(4000).constData());
        ::kill(pid_t(run.process.processId()), SIGINT);
        QVERIFY2(run.finish(), run.output.right(4000).constData());
        QVERIFY(run.output.contains("plant: interrupted: ending the run"));
        QVERIFY2(run.sanitizers_quiet(), run.output.right(8000).constData());
        const Values v = read_values(run.values_path());
        verify_clean_run(v, read_lines(run.workdir() + "/sys_parameter"));
        QVERIFY(v.value("belt_seconds") < 60);
    }
};

QTEST_GUILESS_MAIN(TestPlantRun)
#include "test_plant_run.moc"
