// The launcher's fault schedule on the whole simulated plant: the lower
// machine gone and back, the classifier killed and restarted, the RGB camera
// lost, each shown on the sorting page's label where the README says, the
// lower machine's own log telling the same story, and the run ending clean
// with its report.

#include "plant_run.h"

#include <QtTest>

#include <algorithm>

class TestPlantFaults : public QObject {
    Q_OBJECT
private slots:
    void link_faults_show_on_the_label_and_are_mended()
    {
        // Each fault stands long enough for maps to meet it and for the
        // label's once-a-second look, at whatever pace the belt runs here:
        // a lower machine back gets its first map with the pair that ends
        // its first slot, up to two frames after its "st".
        const double gap = std::max(3.0, 1.0 + 3.5 * 1024 / E2E_LINE_RATE);
        PlantRun run;
        QVERIFY(run.dir.isValid());
        run.start({"--seconds", QString::number(int(7 * gap)), "--faults",
                   QString("%1:lower-gone,%2:lower-back,%3:classifier-killed,%4:classifier-restarted,%5:camera-lost=rgb")
                       .arg(gap)
                       .arg(2 * gap)
                       .arg(3 * gap)
                       .arg(4 * gap)
                       .arg(5.5 * gap)});
        QVERIFY2(run.finish(), run.output.right(4000).constData());
        QVERIFY2(run.sanitizers_quiet(), run.output.right(8000).constData());
        const QString out = QString::fromUtf8(run.output);

        // In this order; the console lines and the label texts as the README
        // quotes them.
        const QStringList seen_in_order = {
            "plant: fault lower-gone",
            "*** lower machine connect failed! ***",
            "plant: the label says 下位机已断开：检查下位机电源和网线，连上后自动恢复 (yellow)",
            "plant: fault lower-back",
            ">>> lower machine connected while sorting: brought into the run >>>",
            "plant: the label says 开始\n",
            "plant: fault classifier-killed",
            "*** classifier link lost",
            "plant: the label says 未分类:分类器已断开：重新启动分类器程序",
            "plant: fault classifier-restarted",
            "plant: the label says 开始\n",
            "plant: fault camera-lost=rgb",
            "*** the RGB camera is lost: its lamp is yellow ***",
            "plant: the label says 彩色相机已断开：停止分选，检查相机电源和网线 (yellow)",
            "plant: mended for the end of the run: camera-back=rgb",
            "Sorting report",
        };
        int at = 0;
        for (const QString& text : seen_in_order) {
            const int found = out.indexOf(text, at);
            QVERIFY2(found >= 0, qPrintable("not after the step before: " + text + "\n" + out.mid(at).right(6000)));
            at = found + text.size();
        }

        // The lower machine's own log: linked, gone when told, back on a new
        // connection (its control lines may come before or after the event).
        QStringList story;
        for (const QString& line : read_lines(run.workdir() + "/lower_machine.log")) {
            const QString event = line.section(' ', 1);
            if (event.startsWith("connected") || event.startsWith("disconnected"))
                story << event.section(' ', 0, 2).trimmed();
        }
        const QStringList expected{"connected 1", "disconnected 1 closed", "connected 2"};
        QVERIFY2(story.mid(0, 3) == expected, qPrintable(story.join(", ")));
        // Maps went on after both faults.
        const Values v = read_values(run.values_path());
        QVERIFY(v.value("maps_received") > 0);
        QVERIFY(v.value("maps_received") <= v.value("maps_emitted"));
    }
};

QTEST_GUILESS_MAIN(TestPlantFaults)
#include "test_plant_faults.moc"
