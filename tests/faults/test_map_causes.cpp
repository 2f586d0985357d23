// What keeps the valves from firing right, said with its real cause on the
// whole simulated plant: a camera out names the camera, both out name both,
// a classifier that holds its pair names the classifier, and a second
// without any map is said while it lasts. The console's and the label's own
// words are the expectation, as the README's operator table gives them.
#include "fault_plant.h"

#include "pipeline/send_thread.h"
#include "ui_widget.h"

#include <PvSim.h>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

// Frames of belt at the plant's rate, and the spectral lines of as many.
int frames_in_seconds(double s)
{
    return std::max(1, int(s * fault_line_rate / 1024));
}

// Every text the label showed while `done` did not hold yet.
struct LabelLog {
    QStringList seen;
    bool run_until(FaultPlant& p, const std::function<bool()>& done, int timeout_ms)
    {
        return loop_until([&] {
            const QString text = p.widget().ui->lab_info->text();
            if (seen.isEmpty() || seen.last() != text)
                seen << text;
            return done();
        }, timeout_ms);
    }
    bool showed(const QString& part) const { return !seen.filter(part).isEmpty(); }
};

const QString rgb_frames_lost = "(the RGB camera lost its frame)";
const QString both_frames_lost = "(both cameras lost their frames)";
const QString behind = "(the classifier is behind)";
const QString stall_both = "*** no valve map for a second: neither camera sends frames ***";
const QString stall_classifier = "*** no valve map for a second: the classifier has not answered its pair ***";
const QString maps_again = ">>> valve maps come again >>>";

}  // namespace

class TestMapCauses : public QObject {
    Q_OBJECT
private slots:
    // The RGB camera out: its buffers never come, or come bad. Its places'
    // zero maps are the RGB camera's, never the classifier's.
    void rgb_camera_out_data()
    {
        QTest::addColumn<bool>("transport");
        QTest::newRow("buffers never come") << true;
        QTest::newRow("buffers come bad") << false;
    }
    void rgb_camera_out()
    {
        QFETCH(bool, transport);
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(4));
        const int frames = frames_in_seconds(3);
        pvsim::update_faults(pvsim::rgb_mac, [&](pvsim::Faults& f) {
            (transport ? f.transport_lost_next : f.bad_result_next) = frames;
        });
        LabelLog label;
        QVERIFY(label.run_until(p, [&] {
            const pvsim::Faults left = pvsim::faults(pvsim::rgb_mac);
            return left.transport_lost_next == 0 && left.bad_result_next == 0;
        }, 120000));
        const size_t after = p.emitted_count();
        QVERIFY(label.run_until(p, [&] { return p.emitted_count() >= after + 8; }, 120000));
        p.stop_sorting();
        QVERIFY(p.drain());
        const QStringList out = p.out.lines();
        QVERIFY2(!out.filter(rgb_frames_lost).isEmpty(), qPrintable(out.join('\n')));
        QVERIFY2(out.filter(behind).isEmpty(), qPrintable(out.join('\n')));
        QVERIFY2(label.showed("未分类:彩色相机丢帧："), qPrintable(label.seen.join('\n')));
        QVERIFY2(!label.showed("分类器跟不上"), qPrintable(label.seen.join('\n')));
        // A second without a map (a slow belt: the spectral frames wait for
        // their partner a few frames) names the RGB camera.
        for (const QString& line : out.filter("no valve map for a second"))
            QCOMPARE(line, QString("*** no valve map for a second: the RGB camera sends no frames ***"));
    }

    // Both cameras out: no map at all for a while, said as both cameras'
    // once, and the places neither delivered are both cameras'.
    void both_cameras_out()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        // Long enough for the belt's pace to be known.
        QVERIFY(p.wait_for_maps(12));
        // Out far longer than the three map gaps a stall is judged by, at
        // any pace: twelve frames of belt.
        const int frames = 12;
        pvsim::update_faults(pvsim::rgb_mac, [&](pvsim::Faults& f) { f.transport_lost_next = frames; });
        pvsim::update_faults(pvsim::spectral_mac, [&](pvsim::Faults& f) { f.transport_lost_next = frames * 256; });
        LabelLog label;
        QVERIFY(label.run_until(p, [&] { return !p.out.lines().filter(stall_both).isEmpty(); }, 120000));
        QVERIFY(label.run_until(p, [&] { return !p.out.lines().filter(maps_again).isEmpty(); }, 120000));
        // Back to 开始 once pairs are classified again.
        QVERIFY2(label.run_until(p, [&] { return p.widget().ui->lab_info->text() == "开始"; }, 120000),
                 qPrintable(label.seen.join('\n')));
        p.stop_sorting();
        QVERIFY(p.drain());
        const QStringList out = p.out.lines();
        QCOMPARE(out.filter(stall_both).size(), 1);
        QCOMPARE(out.filter(maps_again).size(), 1);
        QVERIFY(out.indexOf(stall_both) < out.indexOf(maps_again));
        QVERIFY2(!out.filter(both_frames_lost).isEmpty(), qPrintable(out.join('\n')));
        QVERIFY2(out.filter(behind).isEmpty(), qPrintable(out.join('\n')));
        QVERIFY2(label.showed("两台相机无图像：检查编码器和相机触发线"), qPrintable(label.seen.join('\n')));
        QVERIFY2(label.showed("未分类:两台相机丢帧："), qPrintable(label.seen.join('\n')));
    }

    // A classifier whose process stopped holds its pair: no map meanwhile
    // (its limit set far off), said as the classifier's once, and said over
    // when it answers again.
    void classifier_holds_its_pair()
    {
        PlantOptions options;
        options.late_after_pairs = 1000;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(12));
        const pid_t pid = pid_t(p.classifier->processId());
        ::kill(pid, SIGSTOP);
        LabelLog label;
        const bool said = label.run_until(p, [&] { return !p.out.lines().filter(stall_classifier).isEmpty(); }, 60000);
        // Held on a little longer: said once all the same.
        QTest::qWait(2500);
        ::kill(pid, SIGCONT);
        QVERIFY2(said, qPrintable(p.out.lines().join('\n')));
        QVERIFY(label.run_until(p, [&] { return !p.out.lines().filter(maps_again).isEmpty(); }, 60000));
        p.stop_sorting();
        QVERIFY(p.drain());
        const QStringList out = p.out.lines();
        QCOMPARE(out.filter(stall_classifier).size(), 1);
        QCOMPARE(out.filter(maps_again).size(), 1);
        QVERIFY2(label.showed("分类器无应答：检查分类器程序"), qPrintable(label.seen.join('\n')));
    }

    // Trigger pulses the RGB camera missed: said on the console with the
    // count, and on the label for a while, then the label is back to 开始.
    void missed_pulses_on_the_panel()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(4));
        pvsim::update_faults(pvsim::rgb_mac, [](pvsim::Faults& f) { f.missed_pulses_next = 1024; });
        const QString shown = "彩色相机漏触发：检查相机的编码器输入";
        LabelLog label;
        QVERIFY2(label.run_until(p, [&] { return p.widget().ui->lab_info->text() == shown; }, 60000),
                 qPrintable(label.seen.join('\n')));
        // The count as the encoder showed it, within the placing's timing.
        const QRegularExpression told(R"(^\*\*\* the RGB camera missed 1,0[0-9][0-9] trigger pulses: check its )"
                                      R"(encoder input \*\*\*$)");
        QVERIFY2(label.run_until(p, [&] { return !p.out.lines().filter(told).isEmpty(); }, 60000),
                 qPrintable(p.out.lines().filter("***").join('\n')));
        // Shown ten seconds after the count last grew, then gone.
        QVERIFY2(label.run_until(p, [&] { return p.widget().ui->lab_info->text() == "开始"; }, 60000),
                 qPrintable(label.seen.join('\n')));
        p.stop_sorting();
        QVERIFY(p.drain());
    }
};

QTEST_MAIN(TestMapCauses)
#include "test_map_causes.moc"
