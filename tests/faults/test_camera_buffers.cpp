// Both cameras deliver buffers with bad results and short buffers while
// sorting: those lines and frames are skipped, the short ones reported a
// line a second at most, and frame pairs still become one map each, in
// order.
#include "fault_plant.h"

#include "pipeline/send_thread.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestCameraBuffers : public QObject {
    Q_OBJECT
private slots:
    void bad_and_short_buffers_while_sorting()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(p.wait_for_maps(3));

        const uint64_t spectral_before = p.spectral_frames();
        const uint64_t rgb_before = p.rgb_frames();
        const uint64_t rgb_buffers_before = pvsim::record(pvsim::rgb_mac).buffers_delivered;
        const uint64_t lines_before = pvsim::record(pvsim::spectral_mac).lines_delivered;
        pvsim::Faults spectral;
        spectral.bad_result_every = 64;
        spectral.short_buffer_every = 97;
        pvsim::Faults bad_rgb;
        bad_rgb.bad_result_next = 1;
        pvsim::set_faults(pvsim::spectral_mac, spectral);
        pvsim::set_faults(pvsim::rgb_mac, bad_rgb);
        const qint64 faults_ms = p.now_ms();
        QVERIFY(loop_until([&] { return pvsim::faults(pvsim::rgb_mac).bad_result_next == 0; }, 30000));
        // A buffer both bad and short would count as bad only.
        pvsim::Faults short_rgb;
        short_rgb.short_buffer_next = 1;
        pvsim::set_faults(pvsim::rgb_mac, short_rgb);
        QVERIFY(loop_until([&] {
            return pvsim::faults(pvsim::rgb_mac).short_buffer_next == 0 && p.now_ms() - faults_ms >= 2000;
        }, 30000));
        pvsim::set_faults(pvsim::spectral_mac, pvsim::Faults());
        const qint64 fault_window_ms = p.now_ms() - faults_ms;
        const uint64_t spectral_in_window = p.spectral_frames() - spectral_before;
        const uint64_t lines_in_window = pvsim::record(pvsim::spectral_mac).lines_delivered - lines_before;
        // The bad and the short RGB frame kept their places, without data (a
        // frame still being copied when the counts are read is let through).
        uint64_t rgb_in_window = 0, rgb_buffers_in_window = 0;
        QVERIFY(loop_until([&] {
            rgb_in_window = p.rgb_frames() - rgb_before;
            rgb_buffers_in_window = pvsim::record(pvsim::rgb_mac).buffers_delivered - rgb_buffers_before;
            return rgb_in_window == rgb_buffers_in_window;
        }, 10000));
        const size_t maps_after_faults = p.emitted_count();
        // Maps still flow afterwards.
        QVERIFY(p.wait_for_maps(maps_after_faults + 8));
        p.stop_sorting();
        QVERIFY(p.drain());
        QVERIFY(!w.running);

        // The short ones are told, a line a second at most; the lines of
        // bad buffers are skipped without a word.
        const QStringList lines = p.out.lines();
        const int short_line_reports = count_starting(lines, "*** spectral line short: ");
        QVERIFY(short_line_reports >= 1);
        QVERIFY(short_line_reports <= fault_window_ms / 1000 + 2);
        QCOMPARE(count_starting(lines, "*** RGB frame short: "), 1);
        const QRegularExpression short_report(
            QString("^\\*\\*\\* spectral line short: %1 of %2 bytes, dropped \\*\\*\\*( \\(\\d+ since the last report\\))?$")
                .arg(plant_height * 2048 / 2)
                .arg(plant_height * 2048));
        QCOMPARE(lines.filter(short_report).size(), short_line_reports);

        // Every place of the belt gave one map, every map reached the lower
        // machine in order, and the classified ones are those the classifier
        // answered (a busy machine may leave pairs to zero maps, at any point).
        const std::vector<EmittedMap> maps = p.emitted();
        // One map per frame pair; those that came after the stop not sent.
        QCOMPARE(uint64_t(maps.size() + p.maps_of_ended_runs()), std::min(p.spectral_frames(), p.rgb_frames()));
        QVERIFY(p.maps_of_ended_runs() <= 2);
        QCOMPARE(FaultPlant::map_hashes(p.received_on(1)), FaultPlant::map_hashes(maps, 0, maps.size()));
        const QString logged = p.check_maps_against_logs();
        QVERIFY2(logged.isEmpty(), qPrintable(logged));
        const QString pattern = map_pattern(maps);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures("camera buffers bad and short",
                       {{"fault window ms", QString::number(fault_window_ms)},
                        {"spectral lines delivered/frames completed in it",
                         QString("%1/%2").arg(lines_in_window).arg(spectral_in_window)},
                        {"short-line reports", QString::number(short_line_reports)},
                        {"rgb buffers delivered/frames published in it",
                         QString("%1/%2").arg(rgb_buffers_in_window).arg(rgb_in_window)},
                        {"spectral/rgb lines lost with no buffer queued",
                         QString("%1/%2").arg(pvsim::record(pvsim::spectral_mac).lines_lost)
                             .arg(pvsim::record(pvsim::rgb_mac).lines_lost)},
                        {"spectral/rgb frames", QString("%1/%2").arg(p.spectral_frames()).arg(p.rgb_frames())},
                        {"maps", QString::number(maps.size())},
                        {"zero maps", QString::number(pattern.count('Z'))},
                        {"pattern", squeezed(pattern)}});
    }

    // Work still under way as sorting stops: a buffer the RGB camera holds
    // back (swapped with a next one that never comes) and delivers as
    // acquisition stops, or a pair the classifier answers only after the
    // stop. No map reaches the lower machine after "sp"; the maps before
    // the stop do, and after the next "st" maps flow again.
    void no_map_after_sp_data()
    {
        QTest::addColumn<bool>("answered_after_stop");
        QTest::newRow("a buffer delivered as acquisition stops") << false;
        QTest::newRow("a pair answered after the stop") << true;
    }
    void no_map_after_sp()
    {
        QFETCH(bool, answered_after_stop);
        PlantOptions options;
        QTemporaryDir scratch;
        const QString release = scratch.filePath("release");
        if (answered_after_stop) {
            // Pair 3 held until the test lets it go, never given up meanwhile.
            options.classifier_options = QStringList{"--hold-until", release, "--slow-from", "3", "--slow-pairs", "1"};
            options.late_after_pairs = 24;
        }
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(3));
        if (answered_after_stop) {
            // Pair 3 is held while the cameras go on.
            const uint64_t frames = p.spectral_frames();
            QVERIFY(loop_until([&] { return p.spectral_frames() >= frames + 2; }, 30000));
            QCOMPARE(p.emitted_count(), size_t(3));
        } else {
            pvsim::Faults swap;
            swap.swap_next = 1;
            pvsim::set_faults(pvsim::rgb_mac, swap);
            // The next buffer is held: stopped before the one it waits for.
            QVERIFY(loop_until([&] { return pvsim::faults(pvsim::rgb_mac).swap_next == 0; }, 30000));
        }
        p.stop_sorting();
        if (answered_after_stop) {
            QFile touch(release);
            QVERIFY(touch.open(QIODevice::WriteOnly));
            touch.close();
        }
        QVERIFY(p.drain());
        // The held pair's answer made a map, not sent.
        if (answered_after_stop)
            QVERIFY2(p.classified_maps_of_ended_runs() >= 1, qPrintable(map_pattern(p.emitted())));
        const size_t maps_first_run = p.emitted().size();

        p.start_sorting();
        QVERIFY(p.wait_for_maps(p.emitted_count() + 3));
        p.stop_sorting();
        QVERIFY(p.drain());

        // The lower machine's own log: every map the program sent came,
        // none between a "sp" and the next "st", and maps in both runs.
        std::vector<QByteArray> commands;
        for (const LowerSimEvent& e : p.lower->frames())
            commands.push_back(e.command);
        bool stopped = true;
        int maps_in_run[2] = {0, 0};
        int run = -1;
        for (const QByteArray& c : commands) {
            if (c == "st") {
                stopped = false;
                ++run;
            } else if (c == "sp") {
                stopped = true;
            } else if (c == "da") {
                QVERIFY2(!stopped, qPrintable(QString("a map after \"sp\" in run %1").arg(run + 1)));
                if (run >= 0 && run < 2)
                    ++maps_in_run[run];
            }
        }
        QCOMPARE(run, 1);
        QCOMPARE(size_t(maps_in_run[0]), maps_first_run);
        QStringList said;
        for (const QByteArray& c : commands)
            said << QString::fromLatin1(c);
        QVERIFY2(maps_in_run[0] >= 3 && maps_in_run[1] >= 1, qPrintable(said.join(' ')));
        QCOMPARE(FaultPlant::map_hashes(p.received_on(1)), FaultPlant::map_hashes(p.emitted(), 0, p.emitted().size()));
        report_figures(QString("no map after sp: ") + QTest::currentDataTag(),
                       {{"maps of the first run", QString::number(maps_in_run[0])},
                        {"maps not sent after a stop", QString::number(p.maps_of_ended_runs())}});
    }
};

QTEST_MAIN(TestCameraBuffers)
#include "test_camera_buffers.moc"
