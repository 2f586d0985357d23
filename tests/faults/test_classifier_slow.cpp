// A classifier alive but slow on one pair, held for as many frames as the
// belt brings meanwhile, whatever pace the machine keeps: its
// first pair (a model's warm-up) or one in the middle of the run. It is
// waited for, never reconnected or written to while it holds the pair; the
// pairs that could not be exchanged meanwhile get zero maps at their places;
// afterwards it classifies as before. Also across a stop and a new start.
#include "fault_plant.h"

#include "pipeline/send_thread.h"

#include <PvSim.h>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

namespace {

// The settings of the plant with a padding of 1: a map is then just its two
// masks reduced, as the classifier tells it in its log.
QByteArray parameter_with_padding_1()
{
    QByteArray text = default_parameter_file;
    text.chop(QByteArray("150\n").size());
    return text + "1\n";
}

// The classifier holds its slow pair until this file exists.
struct Release {
    QTemporaryDir dir;
    QString path() const { return dir.filePath("release"); }
    void now() const
    {
        QFile f(path());
        f.open(QIODevice::WriteOnly);
    }
};

PlantOptions slow_plant(const Release& release, int slow_from)
{
    PlantOptions options;
    options.parameter = parameter_with_padding_1();
    // A white tile at full scale: reflectance is the raw value over 4095.
    QByteArray white(plant_height * 4096, '\0');
    for (int i = 0; i < plant_height * 1024; ++i) {
        const float full = 4095.0f;
        std::memcpy(white.data() + 4 * i, &full, 4);
    }
    options.white = white;
    options.classifier_options = QStringList{"--log-maps", "--hold-until", release.path(), "--slow-pairs", "1",
                                             "--slow-from", QString::number(slow_from)};
    return options;
}

// Holds the slow pair (once the classifier answered the pairs before it)
// until the cameras have published `frames` more; returns those they
// published meanwhile, the belt's own count of the hold.
int hold_for_frames(FaultPlant& p, const Release& release, int slow_from, int frames)
{
    if (!QTest::qWaitFor([&] { return int(answered_maps(p.classifier_log(1)).size()) >= slow_from; }, 120000))
        return -1;
    const uint64_t at_hold = p.spectral_frames();
    if (!QTest::qWaitFor([&] { return p.spectral_frames() >= at_hold + uint64_t(frames); }, 120000))
        return -1;
    const int held = int(p.spectral_frames() - at_hold);
    release.now();
    return held;
}

// The rings' limit in the tests of holds shorter than it, about 5 s of belt
// in place of the real 14 s (which the test of a longer hold keeps); their
// holds are kept well inside it.
constexpr int short_late_pairs = 24;

// Answers after a hold that show the classifier is back: more than the
// pairs in a row it takes to be told caught up.
constexpr int pairs_after = 20;

}  // namespace

class TestClassifierSlow : public QObject {
    Q_OBJECT
private:
    // Runs until the classifier has answered its slow pair and then kept up
    // for a while; checks everything a slow pair must leave behind.
    void run_slow_pair(int hold_frames, int slow_from, const char* scenario)
    {
        QVERIFY(hold_frames + 8 < short_late_pairs);
        Release release;
        PlantOptions options = slow_plant(release, slow_from);
        options.late_after_pairs = short_late_pairs;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        p.start_sorting();
        QCOMPARE(w.send_thread->late_after_pairs.load(), short_late_pairs);
        const qint64 started_ms = p.now_ms();
        QVERIFY(w.running);
        const QString held = QString("held pair %1: ").arg(slow_from);
        const int held_frames = hold_for_frames(p, release, slow_from, hold_frames);
        QVERIFY(held_frames >= hold_frames);
        QVERIFY(QTest::qWaitFor([&] { return !p.classifier_log(1).filter(held).isEmpty(); }, 60000));
        const qint64 answered_ms = p.now_ms();
        // Kept up afterwards: more pairs answered.
        auto answered = [&] { return int(answered_maps(p.classifier_log(1)).size()); };
        QVERIFY(QTest::qWaitFor([&] { return answered() >= slow_from + 1 + pairs_after; }, 120000));
        p.stop_sorting();
        QVERIFY(p.drain());
        QVERIFY(!w.running);
        QVERIFY(w.ui->btn_start->isEnabled());

        const QStringList log = p.classifier_log(1);
        // Nothing was written into the pipes while it held the pair, and it
        // was never given up for another connection.
        QCOMPARE(log.filter("held pair ").join('\n'), held + "queued img 0 rgb 0");
        QCOMPARE(log.count("connected"), 1);

        // The lower machine's maps are the classifier's answers in order,
        // with zero maps exactly where a pair could not be exchanged: one run
        // of them while it held the slow pair, none elsewhere.
        const std::vector<ReceivedFrame> link = p.received_on(1);
        const std::vector<uint64_t> answers = answered_maps(log);
        const AnswerMatch match = match_answers(link, answers);
        QVERIFY2(match.error.isEmpty(), qPrintable(match.error));
        // The answer the stop cut off, and those to frames sent while filled
        // and then given up (the frame the stop cut short), dropped.
        const int given_up = int(w.send_thread->streams_given_up());
        QVERIFY2(match.unplaced <= 1 + given_up,
                 qPrintable(QString("%1 answers unplaced, %2 streams given up").arg(match.unplaced).arg(given_up)));
        QCOMPARE(squeezed(match.pattern), QString("AZA"));
        // The slow pair itself was waited for: its answer is its map.
        QCOMPARE(match.placed[size_t(slow_from)], slow_from);
        const int zero_maps = match.pattern.count('Z');
        QVERIFY2(zero_maps >= held_frames / 2 && zero_maps <= held_frames + 8,
                 qPrintable(QString("%1 zero maps for %2 frames held").arg(zero_maps).arg(held_frames)));
        // One map per frame pair, in order.
        QCOMPARE(uint64_t(match.pattern.size() + p.maps_of_ended_runs()), std::min(p.spectral_frames(), p.rgb_frames()));
        QVERIFY(p.maps_of_ended_runs() <= 2);
        QCOMPARE(FaultPlant::map_hashes(link), FaultPlant::map_hashes(p.emitted(), 0, p.emitted_count()));

        // Classified as before afterwards: most maps after the slow pair
        // carry marks of the scene.
        const int after = match.pattern.lastIndexOf('Z') + 1;
        int maps_after = 0, marked_after = 0;
        int index = 0;
        for (const ReceivedFrame& frame : link) {
            if (frame.command != "da")
                continue;
            if (index++ >= after) {
                ++maps_after;
                marked_after += frame.zero_bytes ? 0 : 1;
            }
        }
        QVERIFY(maps_after >= pairs_after * 3 / 4);
        QVERIFY2(2 * marked_after > maps_after, qPrintable(QString("%1 of %2").arg(marked_after).arg(maps_after)));

        // Told once that it was slow and once that it caught up.
        const QStringList lines = p.out.lines();
        QCOMPARE(count_starting(lines, "*** classifier slow"), 1);
        QCOMPARE(count_starting(lines, ">>> classifier caught up"), 1);
        QVERIFY(lines.indexOf(QRegularExpression("^\\*\\*\\* classifier slow.*")) <
                lines.indexOf(QRegularExpression("^>>> classifier caught up.*")));
        QCOMPARE(count_starting(lines, "*** classifier link lost"), 0);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures(scenario, {{"maps received", QString::number(match.pattern.size())},
                                  {"zero maps", QString::number(zero_maps)},
                                  {"frames held", QString::number(held_frames)},
                                  {"marked maps after", QString("%1/%2").arg(marked_after).arg(maps_after)},
                                  {"start to answer ms", QString::number(answered_ms - started_ms)}});
    }

private slots:
    // About 3 s and 2.5 s of belt at the nominal rate.
    void first_pair_takes_14_frames() { run_slow_pair(14, 0, "first pair 14 frames"); }

    void one_pair_mid_run_takes_12_frames() { run_slow_pair(12, 16, "pair 16 12 frames"); }

    // Held longer than its map may wait, at the real limit (the plant's delay
    // of 30 pulses lets one place come behind it before its stretch has
    // passed the valves): the held pair and every pair after it get their
    // zero maps as the belt brings them, and the classifier's late answer is
    // not used; it classifies the next pairs.
    void held_longer_than_the_belt_waits()
    {
        Release release;
        FaultPlant p(slow_plant(release, 0));
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        const int limit = 1;

        p.start_sorting();
        QCOMPARE(w.send_thread->late_after_pairs.load(), limit);
        // About 5 s of belt at the nominal rate.
        const int held_frames = hold_for_frames(p, release, 0, 23);
        QVERIFY(held_frames >= 23);
        QVERIFY(QTest::qWaitFor([&] { return !p.classifier_log(1).filter("held pair ").isEmpty(); }, 60000));
        // Maps reached the lower machine while it held the pair.
        const size_t maps_at_answer = FaultPlant::map_hashes(p.received_on(1)).size();
        auto answered = [&] { return int(answered_maps(p.classifier_log(1)).size()); };
        QVERIFY(QTest::qWaitFor([&] { return answered() >= 1 + pairs_after * 3 / 4; }, 120000));
        p.stop_sorting();
        QVERIFY(p.drain());

        const QStringList log = p.classifier_log(1);
        QCOMPARE(log.filter("held pair ").join('\n'), QString("held pair 0: queued img 0 rgb 0"));
        QCOMPARE(log.count("connected"), 1);
        const std::vector<ReceivedFrame> link = p.received_on(1);
        std::vector<uint64_t> answers = answered_maps(log);
        // The held pair's answer came after its map: no map of its own.
        const AnswerMatch match = match_answers(link, std::vector<uint64_t>(answers.begin() + 1, answers.end()));
        QVERIFY2(match.error.isEmpty(), qPrintable(match.error));
        const int given_up = int(w.send_thread->streams_given_up());
        QVERIFY2(match.unplaced <= 1 + given_up,
                 qPrintable(QString("%1 answers unplaced, %2 streams given up").arg(match.unplaced).arg(given_up)));
        QCOMPARE(squeezed(match.pattern), QString("ZA"));
        const int zero_maps = match.pattern.count('Z');
        QVERIFY2(maps_at_answer >= size_t(held_frames - limit) / 2,
                 qPrintable(QString("%1 maps when it answered").arg(maps_at_answer)));
        QVERIFY(zero_maps <= held_frames + 8);
        QCOMPARE(uint64_t(match.pattern.size() + p.maps_of_ended_runs()), std::min(p.spectral_frames(), p.rgb_frames()));
        QVERIFY(p.maps_of_ended_runs() <= 2);

        const QStringList lines = p.out.lines();
        QCOMPARE(count_starting(lines, "*** classifier slow"), 1);
        QCOMPARE(count_starting(lines, ">>> classifier caught up"), 1);
        QCOMPARE(count_starting(lines, "*** classifier link lost"), 0);
        report_figures("held longer than the belt waits",
                       {{"maps received", QString::number(match.pattern.size())},
                        {"zero maps", QString::number(zero_maps)},
                        {"maps received when it answered", QString::number(maps_at_answer)},
                        {"frames held", QString::number(held_frames)}});
    }

    // Sorting stopped and started again while the classifier holds its first
    // pair: the new run is classified once it answers.
    void stop_and_start_while_it_is_slow()
    {
        Release release;
        PlantOptions options = slow_plant(release, 0);
        options.late_after_pairs = short_late_pairs;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        p.start_sorting();
        QCOMPARE(w.send_thread->late_after_pairs.load(), short_late_pairs);
        QVERIFY(QTest::qWaitFor([&] { return p.spectral_frames() >= 6; }, 30000));
        p.stop_sorting();
        QVERIFY(!w.running);
        const uint64_t frames_first_run = p.spectral_frames();
        p.start_sorting();
        QVERIFY(w.running);
        QVERIFY(p.classifier_log(1).filter("held pair ").isEmpty());  // still held
        const uint64_t frames_at_start = p.spectral_frames();
        QVERIFY(QTest::qWaitFor([&] { return p.spectral_frames() >= frames_at_start + 2; }, 30000));
        release.now();
        auto answered = [&] { return int(answered_maps(p.classifier_log(1)).size()); };
        QVERIFY(QTest::qWaitFor([&] { return answered() >= 1 + pairs_after; }, 120000));
        p.stop_sorting();
        QVERIFY(p.drain());
        QVERIFY(w.ui->btn_start->isEnabled());

        const QStringList log = p.classifier_log(1);
        QCOMPARE(log.filter("held pair ").join('\n'), QString("held pair 0: queued img 0 rgb 0"));
        QCOMPARE(log.count("connected"), 1);
        const std::vector<ReceivedFrame> link = p.received_on(1);
        const AnswerMatch match = match_answers(link, answered_maps(log));
        QVERIFY2(match.error.isEmpty(), qPrintable(match.error));
        // A frame cut short by each stop, and its answer dropped.
        const int given_up = int(w.send_thread->streams_given_up());
        QVERIFY2(match.unplaced <= 2 + given_up,
                 qPrintable(QString("%1 answers unplaced, %2 streams given up").arg(match.unplaced).arg(given_up)));
        // The pair held across the stop kept its place first; the second
        // run is classified once the classifier is back.
        QCOMPARE(match.placed[0], 0);
        QVERIFY(match.pattern.endsWith(QString(pairs_after * 3 / 4, 'A')));
        const std::vector<QByteArray> commands = p.commands_on(1);
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("st")), 2L);
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("sp")), 2L);
        QCOMPARE(count_starting(p.out.lines(), "*** classifier link lost"), 0);

        report_figures("stop and start while slow",
                       {{"maps received", QString::number(match.pattern.size())},
                        {"pattern", squeezed(match.pattern)},
                        {"frames of the first run", QString::number(frames_first_run)}});
    }
};

QTEST_MAIN(TestClassifierSlow)
#include "test_classifier_slow.moc"
