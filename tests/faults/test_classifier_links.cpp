// A classifier written from the pipe protocol alone, restarted at any
// moment (a supervisor brings it back at once) or slow to start reading:
// every new classifier reads both thresholds as its first bytes, and then
// classifies. Its own log is the witness.
#include "fault_plant.h"

#include "lamp_styles.h"
#include "pipeline/send_thread.h"
#include "ui_widget.h"

#include <QLabel>

#include <csignal>
#include <sys/types.h>

#include <QFile>
#include <QTest>

namespace {

QStringList read_log(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The thresholds of the plant's parameter file: spectral 16, RGB 5.
const QStringList thresholds_first{"opened", "first spectral bytes 16", "first rgb bytes 5"};

struct PlainClassifiers {
    FaultPlant& plant;
    int started = 0;
    QString log(int n) const { return plant.app.dir.path() + QString("/plain-%1.log").arg(n); }
    // Started at once, as a supervisor restarts one that ended.
    void start(double delay_s = 0)
    {
        ++started;
        plant.kill_classifier();
        plant.classifier = std::make_unique<QProcess>();
        plant.classifier->setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList args{PLAIN_CLASSIFIER, plant.app.dir.path(), "3", log(started)};
        if (delay_s > 0)
            args << QString::number(delay_s);
        plant.classifier->start(SORTER_PYTHON3, args);
        plant.classifier->waitForStarted(10000);
    }
    int pairs(int n) const { return read_log(log(n)).filter("pair ").size(); }
};

}  // namespace

class TestClassifierLinks : public QObject {
    Q_OBJECT
private slots:
    void restarted_at_any_moment_data()
    {
        QTest::addColumn<bool>("while_sorting");
        QTest::newRow("while sorting is stopped") << false;
        QTest::newRow("while sorting") << true;
    }
    void restarted_at_any_moment()
    {
        QFETCH(bool, while_sorting);
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        PlainClassifiers c{p};
        c.start();
        QVERIFY(loop_until([&] { return p.widget().send_thread->classifier_connected(); }, 20000));
        p.start_sorting();
        QVERIFY(loop_until([&] { return c.pairs(1) >= 3; }, 30000));
        if (!while_sorting) {
            p.stop_sorting();
            QVERIFY(p.drain());
        }
        c.start();   // the first is killed, the second follows at once
        if (!while_sorting) {
            // While the machine stands still the new classifier is linked.
            QVERIFY(loop_until([&] { return read_log(c.log(2)).size() >= 3; }, 20000));
            p.start_sorting();
        }
        QVERIFY2(loop_until([&] { return c.pairs(2) >= 3; }, 30000), qPrintable(read_log(c.log(2)).join('\n')));
        QCOMPARE(read_log(c.log(1)).mid(0, 3), thresholds_first);
        QCOMPARE(read_log(c.log(2)).mid(0, 3), thresholds_first);
        const size_t maps = p.emitted_count();
        QVERIFY(p.wait_for_maps(maps + 3));
        p.stop_sorting();
        QVERIFY(p.drain());
        // The last maps were classified.
        const QString pattern = map_pattern(p.emitted());
        QVERIFY2(pattern.endsWith("CCC"), qPrintable(pattern));
        QVERIFY(!p.out.lines().filter("*** classifier link lost").isEmpty());
    }

    // The sorting page says when the valves do not follow the classifier,
    // and why, and stops saying it once they do again.
    void the_panel_says_when_maps_are_not_classified()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        QLabel* info = p.widget().ui->lab_info;
        p.start_sorting();
        QVERIFY(p.wait_for_maps(3));
        QVERIFY(loop_until([&] { return info->text() == "开始" && info->styleSheet().isEmpty(); }, 5000));
        p.kill_classifier();
        QVERIFY2(loop_until([&] { return info->text().startsWith("未分类:分类器"); }, 20000), qPrintable(info->text()));
        QCOMPARE(info->styleSheet(), QString(lamp_yellow));
        QVERIFY2(p.start_classifier(), qPrintable(p.why));
        QVERIFY2(loop_until([&] { return info->text() == "开始" && info->styleSheet().isEmpty(); }, 20000),
                 qPrintable(info->text()));
        p.stop_sorting();
        QVERIFY(p.drain());
        QCOMPARE(info->text(), QString("停止"));
    }

    // Held behind for a moment (the classifier's process stopped for six
    // frames of belt): the places meanwhile get their zero maps at the
    // belt's pace, and the machine classifies again within a few pairs.
    void held_behind_for_a_moment_catches_up()
    {
        PlantOptions options;
        options.late_after_pairs = 3;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(4));
        const qint64 pid = p.classifier->processId();
        ::kill(pid_t(pid), SIGSTOP);
        const size_t at_stop = p.emitted_count();
        // Long enough for the pairs given up to come: six frames of belt,
        // as the cameras count them at whatever pace the machine keeps.
        const uint64_t frames_at_stop = p.spectral_frames();
        QVERIFY(loop_until([&] { return p.spectral_frames() >= frames_at_stop + 6; }, 60000));
        const size_t while_stopped = p.emitted_count() - at_stop;
        ::kill(pid_t(pid), SIGCONT);
        const size_t at_resume = p.emitted_count();
        QVERIFY(p.wait_for_maps(at_resume + 10));
        p.stop_sorting();
        QVERIFY(p.drain());
        const QString pattern = map_pattern(p.emitted());
        // Maps went on while it was stopped (given up after the pairs the
        // exchange waits for, here at the belt's pace).
        QVERIFY2(while_stopped >= 1, qPrintable(pattern));
        // Classified again: of the last eight maps, at most the first two
        // were still the pairs it held.
        QVERIFY2(pattern.right(6) == "CCCCCC", qPrintable(pattern));
        QVERIFY(p.out.lines().filter("*** classifier link lost").isEmpty());
    }

    // A model that loads after it opened the pipes: no frame byte follows
    // the threshold until it has read it, however long that takes, and the
    // pairs meanwhile get zero maps at the belt's pace.
    void a_classifier_that_starts_reading_late()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        PlainClassifiers c{p};
        c.start(5.0);
        p.start_sorting();
        QVERIFY(loop_until([&] { return c.pairs(1) >= 3; }, 30000));
        QCOMPARE(read_log(c.log(1)).mid(0, 3), thresholds_first);
        p.stop_sorting();
        QVERIFY(p.drain());
        const QString pattern = map_pattern(p.emitted());
        // Zero maps while it loaded, then classified.
        QVERIFY2(pattern.startsWith("Z") && pattern.endsWith("C"), qPrintable(pattern));
        QVERIFY(!p.out.lines().filter("(the classifier has not read its thresholds yet)").isEmpty());
    }
};

QTEST_MAIN(TestClassifierLinks)
#include "test_classifier_links.moc"
