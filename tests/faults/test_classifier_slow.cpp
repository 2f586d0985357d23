// The classifier falls behind for a few pairs: the frame rings fill, the
// frames that found no slot give zero maps at their places, and the exchange
// catches up with the belt afterwards.
#include "fault_plant.h"

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"

#include <PvSim.h>
#include <QRegularExpression>
#include <QTest>

class TestClassifierSlow : public QObject {
    Q_OBJECT
private slots:
    void slow_for_a_few_pairs_then_catches_up()
    {
        const int slow_pairs = 2;
        // Seven nominal frame pairs' time per pair: far behind the belt.
        const int delay_ms = int(1500 * pvsim::nominal_line_rate / fault_line_rate);
        PlantOptions options;
        options.classifier_options =
            QStringList{"--delay-ms", QString::number(delay_ms), "--slow-pairs", QString::number(slow_pairs)};
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        p.start_sorting();
        const qint64 started_ms = p.now_ms();
        QVERIFY(w.running);
        // The belt runs on while the classifier sits on its first pairs.
        QVERIFY(QTest::qWaitFor([&] { return w.send_thread->zero_maps() > 0; }, 30000));
        // Caught up: a run of classified maps after the last zero map.
        auto caught_up = [&] {
            const QString pattern = map_pattern(p.emitted());
            return pattern.size() - 1 - pattern.lastIndexOf('Z') >= 8;
        };
        QVERIFY(QTest::qWaitFor(caught_up, 60000));
        p.stop_sorting();
        QVERIFY(p.drain());
        QVERIFY(!w.running);
        QVERIFY(w.ui->btn_start->isEnabled());

        const std::vector<EmittedMap> maps = p.emitted();
        const QString pattern = map_pattern(maps);
        const int zero_maps = pattern.count('Z');
        const uint64_t spectral_dropped = spectral_frames->ring().dropped_count();
        const uint64_t rgb_dropped = rgb_frames->dropped_count();
        // A pair is unclassified when either of its frames found no slot.
        QVERIFY(spectral_dropped + rgb_dropped > 0);
        QVERIFY(uint64_t(zero_maps) >= std::max(spectral_dropped, rgb_dropped));
        QVERIFY(uint64_t(zero_maps) <= spectral_dropped + rgb_dropped);
        QCOMPARE(uint64_t(zero_maps), w.send_thread->zero_maps());
        for (const EmittedMap& map : maps)
            if (map.unclassified)
                QVERIFY(map.zero_bytes);
        // The slow pairs themselves were classified, and every classified map
        // is a pair the classifier answered: the dropped ones never reached
        // it, only the frame the stop cut short did, making no map.
        QVERIFY(pattern.startsWith(QString(slow_pairs, 'C')));
        const int answered = p.classifier_log(1).filter(QRegularExpression("^pair ")).size();
        QVERIFY(w.send_thread->pairs_discarded() <= 1);
        QCOMPARE(pattern.count('C') + int(w.send_thread->pairs_discarded()), answered);

        QCOMPARE(uint64_t(maps.size()), std::min(p.spectral_frames(), p.rgb_frames()));
        const std::vector<ReceivedFrame> link = p.received_on(1);
        QCOMPARE(FaultPlant::map_hashes(link), FaultPlant::map_hashes(maps, 0, maps.size()));
        int zero_received = 0;
        for (const ReceivedFrame& frame : link)
            zero_received += frame.command == "da" && frame.zero_bytes ? 1 : 0;
        QVERIFY(zero_received >= zero_maps);

        // Reported, but not once per pair.
        const QStringList reports = p.out.lines().filter(QRegularExpression("^\\*\\*\\* \\d+ frame pair\\(s\\) not classified"));
        QVERIFY(!reports.isEmpty());
        QVERIFY(reports.size() < zero_maps || zero_maps == 1);
        int reported = 0;
        for (const QString& line : reports)
            reported += line.section(' ', 1, 1).toInt();
        QCOMPARE(reported, zero_maps);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        const int last_zero = pattern.lastIndexOf('Z');
        report_figures("classifier slow",
                       {{"maps received", QString::number(FaultPlant::map_hashes(link).size())},
                        {"zero maps", QString::number(zero_maps)},
                        {"dropped spectral/rgb frames", QString("%1/%2").arg(spectral_dropped).arg(rgb_dropped)},
                        {"pattern", squeezed(pattern)},
                        {"start to last zero map ms", QString::number(maps[size_t(last_zero)].ms - started_ms)},
                        {"start to caught up ms", QString::number(maps[size_t(last_zero) + 1].ms - started_ms)}});
    }
};

QTEST_MAIN(TestClassifierSlow)
#include "test_classifier_slow.moc"
