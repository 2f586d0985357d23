// Both cameras deliver buffers with bad results and short buffers while
// sorting: those lines and frames are skipped, the short ones reported a
// line a second at most, and frame pairs still become one map each, in
// order.
#include "fault_plant.h"

#include "pipeline/send_thread.h"

#include <QRegularExpression>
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
};

QTEST_MAIN(TestCameraBuffers)
#include "test_camera_buffers.moc"
