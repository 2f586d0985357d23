// The classifier goes away while sorting and a new one is started: the maps
// go on in order, all zero while nothing classifies, and classified again
// once the new classifier has its thresholds.
#include "fault_plant.h"

#include "pipeline/send_thread.h"

#include <QRegularExpression>
#include <QTest>

class TestClassifierRestart : public QObject {
    Q_OBJECT
private slots:
    void killed_and_restarted_data()
    {
        QTest::addColumn<bool>("dies_inside_a_frame");
        QTest::newRow("dies reading a frame") << true;
        QTest::newRow("killed between pairs") << false;
    }

    void killed_and_restarted()
    {
        QFETCH(bool, dies_inside_a_frame);
        const int pairs_before = 5;
        PlantOptions options;
        // A padding of 1: each classified map is just the two masks reduced,
        // as the classifier's log tells it.
        options.parameter = default_parameter_file;
        options.parameter.chop(QByteArray("150\n").size());
        options.parameter += "1\n";
        options.classifier_options = QStringList{"--log-maps"};
        if (dies_inside_a_frame)
            options.classifier_options << "--die-after-pairs" << QString::number(pairs_before);
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        p.start_sorting();
        QVERIFY(w.running);
        if (dies_inside_a_frame) {
            QVERIFY(QTest::qWaitFor([&] { return p.classifier->state() == QProcess::NotRunning; }, 60000));
            QCOMPARE(p.classifier->exitCode(), 3);
        } else {
            QVERIFY(p.wait_for_maps(pairs_before));
            p.kill_classifier();
        }
        const qint64 gone_ms = p.now_ms();
        const uint64_t zero_at_death = w.send_thread->zero_maps();
        // The belt goes on: pairs without a classifier.
        QVERIFY(QTest::qWaitFor([&] { return w.send_thread->zero_maps() >= zero_at_death + 4; }, 120000));
        QVERIFY(!w.send_thread->classifier_connected());

        QVERIFY2(p.start_classifier({"--log-maps"}), qPrintable(p.why));
        const qint64 restarted_ms = p.now_ms();
        const size_t maps_at_restart = p.emitted_count();
        QVERIFY(p.wait_for_maps(maps_at_restart + 6, 120000));
        p.stop_sorting();
        QVERIFY(!w.running);
        QVERIFY(p.drain());

        // The program is still the operator's.
        QVERIFY(w.ui->btn_start->isEnabled());
        QVERIFY(!w.ui->btn_stop->isEnabled());
        QCOMPARE(w.ui->lab_info->text(), QString("停止"));

        // One run of zero maps between classified ones; every zero map is
        // all zero, and the classified ones are those the classifiers logged.
        const std::vector<EmittedMap> maps = p.emitted();
        const QString pattern = map_pattern(maps);
        QCOMPARE(squeezed(pattern), QString("CZC"));
        const int classified_before = pattern.indexOf('Z');
        const int classified_after = pattern.size() - 1 - pattern.lastIndexOf('Z');
        const int zero_maps = pattern.count('Z');
        for (const EmittedMap& map : maps)
            if (map.unclassified)
                QVERIFY(map.zero_bytes);
        // The zero maps are exactly the pairs neither classifier answered:
        // the lower machine's maps laid against the two classifiers' logs.
        std::vector<uint64_t> answers = answered_maps(p.classifier_log(1));
        const std::vector<uint64_t> answers_after = answered_maps(p.classifier_log(2));
        answers.insert(answers.end(), answers_after.begin(), answers_after.end());
        const AnswerMatch match = match_answers(p.received_on(1), answers);
        QVERIFY2(match.error.isEmpty(), qPrintable(match.error));
        QCOMPARE(match.pattern, QString(pattern).replace('C', 'A'));
        // The frame the stop cut short, the answer the kill cut off, and the
        // answers to frames sent while filled and given up, dropped.
        const int given_up = int(p.widget().send_thread->streams_given_up());
        QVERIFY2(match.unplaced <= 2 + given_up,
                 qPrintable(QString("%1 answers unplaced, %2 streams given up").arg(match.unplaced).arg(given_up)));
        const int logged_before = p.classifier_log(1).filter(QRegularExpression("^pair ")).size();
        const int logged_after = p.classifier_log(2).filter(QRegularExpression("^pair ")).size();
        if (dies_inside_a_frame)
            QCOMPARE(classified_before, pairs_before);
        // A pair is logged before its masks go: killed in between, it is
        // logged without a map.
        QVERIFY(classified_before <= logged_before && classified_before >= logged_before - 1);
        // The frame the stop cut short still reached the classifier; its
        // answer made no map, or one that was not sent after the stop.
        QCOMPARE(classified_after + int(w.send_thread->pairs_discarded()) + p.classified_maps_of_ended_runs(),
                 logged_after);
        int nonzero_after = 0;
        for (size_t i = maps.size() - size_t(classified_after); i < maps.size(); ++i)
            nonzero_after += maps[i].zero_bytes ? 0 : 1;
        QVERIFY(nonzero_after > 0);

        // One map per frame pair, and the lower machine got every one of
        // them in the order they were made.
        // One map per frame pair; those that came after the stop not sent.
        QCOMPARE(uint64_t(maps.size() + p.maps_of_ended_runs()), std::min(p.spectral_frames(), p.rgb_frames()));
        QVERIFY(p.maps_of_ended_runs() <= 2);
        QCOMPARE(uint64_t(maps.size() + p.maps_of_ended_runs()), w.send_thread->pairs_handled());
        const std::vector<ReceivedFrame> link = p.received_on(1);
        QCOMPARE(FaultPlant::map_hashes(link), FaultPlant::map_hashes(maps, 0, maps.size()));
        const std::vector<QByteArray> commands = p.commands_on(1);
        QCOMPARE(std::vector<QByteArray>(commands.begin(), commands.begin() + 4),
                 (std::vector<QByteArray>{"sa", "sc", "sv", "st"}));
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("sp")), 1L);

        // The link was reported lost once, and the new classifier got the
        // thresholds before its first pair.
        const QStringList lines = p.out.lines();
        QCOMPARE(count_starting(lines, "*** classifier link lost: "), 1);
        const int lost_at = lines.indexOf(QRegularExpression("^\\*\\*\\* classifier link lost: .*"));
        QCOMPARE(lines.count(">>> spec threshold 16 send to python"), 2);
        QCOMPARE(lines.count(">>> rgb threshold 5 send to python"), 2);
        QVERIFY(lines.lastIndexOf(">>> spec threshold 16 send to python") > lost_at);
        QVERIFY(lines.lastIndexOf(">>> rgb threshold 5 send to python") > lost_at);
        // The unclassified pairs are told, a line a second at most, and
        // every one of them is counted.
        const QStringList reports = lines.filter(QRegularExpression("^\\*\\*\\* \\d+ frame pair\\(s\\) not classified"));
        int reported = 0;
        for (const QString& line : reports)
            reported += line.section(' ', 1, 1).toInt();
        QCOMPARE(reported, zero_maps);
        // A line a second at most, over the time the zero maps took as the
        // belt brought them: where more than one came a second, fewer lines
        // than zero maps.
        qint64 first_zero_ms = -1, last_zero_ms = -1;
        for (const EmittedMap& map : maps)
            if (map.unclassified) {
                first_zero_ms = first_zero_ms < 0 ? map.ms : first_zero_ms;
                last_zero_ms = map.ms;
            }
        const qint64 zero_seconds = (last_zero_ms - first_zero_ms) / 1000;
        QVERIFY2(reports.size() <= zero_seconds + 2,
                 qPrintable(QString("%1 lines for %2 s").arg(reports.size()).arg(zero_seconds)));
        if (zero_maps > zero_seconds + 2)
            QVERIFY(reports.size() < zero_maps);
        const QStringList second_log = p.classifier_log(2);
        QVERIFY(second_log.size() >= 3);
        QCOMPARE(second_log.mid(0, 3), (QStringList{"connected", "threshold spectral 16", "threshold rgb 5"}));

        // Nothing of the settings or references is lost; the stop booked the run.
        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        qint64 first_classified_after = -1;
        qint64 longest_gap = 0;
        for (size_t i = 0; i < link.size(); ++i) {
            if (i > 0 && link[i].command == "da" && link[i - 1].command == "da")
                longest_gap = std::max(longest_gap, link[i].ms - link[i - 1].ms);
        }
        for (size_t i = maps.size() - size_t(classified_after); i < maps.size(); ++i) {
            first_classified_after = maps[i].ms;
            break;
        }
        report_figures(QTest::currentDataTag(),
                       {{"maps received", QString::number(FaultPlant::map_hashes(link).size())},
                        {"zero maps", QString::number(zero_maps)},
                        {"classified before/after", QString("%1/%2").arg(classified_before).arg(classified_after)},
                        {"classifier away ms", QString::number(restarted_ms - gone_ms)},
                        {"restart to first classified map ms", QString::number(first_classified_after - restarted_ms)},
                        {"longest gap between maps ms", QString::number(longest_gap)}});
    }
};

QTEST_MAIN(TestClassifierRestart)
#include "test_classifier_restart.moc"
