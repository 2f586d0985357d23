// Reference files missing or of another region setting at start-up: each is
// reported, a neutral reference takes its place, the operator is not told
// the calibration is done, and sorting still works. The files stay as
// they were.
#include "fault_plant.h"

#include "../app_references/reference_levels.h"

#include "camera/camera.h"
#include "pipeline/send_thread.h"
#include "sim_socket.h"

#include <QTest>

namespace {

// Null and empty are different cases here: a null array leaves the file out, while the array made
// from "" gives a file of zero bytes.
const QByteArray missing;  // null: not written
// A row is 1024 floats of 4 bytes, so 4096 bytes. All-zero bytes read as 0.0f, which tells a
// loaded white reference from the neutral one.
const QByteArray right_size(plant_height * 4096, '\0');
const QByteArray fewer_rows(100 * 4096, '\0');
// Four bytes of 0x01 make a tiny float that is not zero, so a partial load of this content would
// fail the exact comparisons with 0 and 4095 below.
const QByteArray more_rows(224 * 4096, '\x01');
const QByteArray empty("");

QString expected_line(const char* path, const QByteArray& content)
{
    // Tests for null and not for empty, so a file of zero bytes falls through to the size message
    // and is reported as holding 0 bytes.
    if (content.isNull())
        return QString("*** %1 cannot be read (open: No such file or directory); a neutral reference is used ***").arg(path);
    return QString("*** %1 holds %2 bytes where %3 belong to the current regions; a neutral reference is used ***")
        .arg(path)
        .arg(content.size())
        .arg(plant_height * 4096);
}

}  // namespace

class TestReferencesFaults : public QObject {
    Q_OBJECT
private slots:
    void unusable_references_at_start_up_data()
    {
        QTest::addColumn<QByteArray>("black");
        QTest::addColumn<QByteArray>("white");
        QTest::newRow("both missing") << missing << missing;
        QTest::newRow("white missing") << right_size << missing;
        QTest::newRow("black of fewer rows") << fewer_rows << right_size;
        QTest::newRow("both of more rows") << more_rows << more_rows;
        QTest::newRow("both empty") << empty << empty;
    }

    void unusable_references_at_start_up()
    {
        QFETCH(QByteArray, black);
        QFETCH(QByteArray, white);
        PlantOptions options;
        options.black = black;
        options.white = white;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        const QStringList lines = p.out.lines();
        const bool black_bad = black.size() != right_size.size();
        const bool white_bad = white.size() != right_size.size();
        QCOMPARE(lines.contains(expected_line("./black", black)), black_bad);
        QCOMPARE(lines.contains(expected_line("./white", white)), white_bad);
        QCOMPARE(count_starting(lines, "*** ./"), int(black_bad) + int(white_bad));
        QVERIFY(!lines.contains(">>> load calibration init success! >>> "));
        QVERIFY(w.ui->lab_info->text() != QString("校正已完成"));
        // The camera itself is up.
        QCOMPARE(w.ui->lab_spec_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
        const int n = plant_height * 1024;
        QVERIFY(std::all_of(camera->black_buf.get(), camera->black_buf.get() + n, [](float v) { return v == 0.0f; }));
        const float white_value = white_bad ? 4095.0f : 0.0f;
        QVERIFY(std::all_of(camera->white_buf.get(), camera->white_buf.get() + n,
                            [&](float v) { return v == white_value; }));

        p.start_sorting();
        QVERIFY(w.running);
        QVERIFY(p.wait_for_maps(6));
        p.stop_sorting();
        QVERIFY(p.drain());
        const std::vector<EmittedMap> maps = p.emitted();
        const QString logged = p.check_maps_against_logs();
        QVERIFY2(logged.isEmpty(), qPrintable(logged));
        // One map per frame pair; those that came after the stop not sent.
        QCOMPARE(uint64_t(maps.size() + p.maps_of_ended_runs()), std::min(p.spectral_frames(), p.rgb_frames()));
        QVERIFY(p.maps_of_ended_runs() <= 2);
        QCOMPARE(FaultPlant::map_hashes(p.received_on(1)), FaultPlant::map_hashes(maps, 0, maps.size()));

        // Nothing rewrote or made a reference file.
        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        QCOMPARE(p.app.dir.exists("black"), !black.isNull());
        QCOMPARE(p.app.dir.exists("white"), !white.isNull());
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures(QString("references, ") + QTest::currentDataTag(),
                       {{"reports", QString::number(count_starting(lines, "*** ./"))},
                        {"maps", QString::number(maps.size())},
                        {"maps with a valve set", QString::number(std::count_if(maps.begin(), maps.end(),
                                                                               [](const EmittedMap& m) { return !m.zero_bytes; }))}});
    }

    // The monitor starts sorting while the operator's black reference is
    // still being taken, with the belt standing: the capture finishes
    // first, sorting then runs, and the references taken afterwards are
    // each of their own view.
    void monitor_start_during_a_capture()
    {
        PlantOptions options;
        options.with_monitor = true;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        w.reference_capture_wait_ms = 30000;   // liveness only: the capture needs 1.8 s here
        // The belt stands still and the slow lines stretch the capture: 36 acquisitions at 50 ms
        // each give the 1.8 s, long enough for the monitor's command to fall inside it.
        pvsim::encoder_stop();
        pvsim::Faults slow;
        slow.line_delay = std::chrono::milliseconds(50);
        pvsim::set_faults(pvsim::spectral_mac, slow);
        pvsim::set_view(pvsim::View::Dark);
        // Start-up output is dropped so that the searches and counts below see this capture and
        // what follows it.
        p.out.clear();
        w.ui->btn_black->click();
        // The second acquisition line proves that the capture is under way before the start
        // command is sent.
        QVERIFY(loop_until([&] { return p.out.lines().contains(">>> acquisition number: 2"); }, 20000));
        QCOMPARE(p.monitor->send_command('1'), sim_ok);
        QVERIFY(loop_until([&] { return w.running; }, 60000));
        // Delay, view and encoder are restored only once sorting runs. Turning the view to the
        // belt any earlier could put belt lines into the black reference.
        pvsim::set_faults(pvsim::spectral_mac, {});
        pvsim::set_view(pvsim::View::Belt);
        pvsim::encoder_start();

        QStringList lines = p.out.lines();
        QCOMPARE(captures_done(lines), QStringList{">>> black frame acquisition OK! >>>"});
        // The first line is known to be present from the check above. If the second were missing
        // its index would be -1 and the comparison would fail, so absence is caught as well as
        // wrong order.
        QVERIFY(lines.indexOf(">>> black frame acquisition OK! >>>") < lines.indexOf(">>> start acquisition >>>"));
        QCOMPARE(lines.filter(">>> acquisition number: ").size(), 36);
        QCOMPARE(count_starting(lines, "*** "), 0);
        // The saved file is judged by its worst value against the dark level, so a few lines taken
        // from another view would show even if the average stayed good.
        const double taken = worst_offset(p.app.dir.read("black"), pvsim::View::Dark);
        QVERIFY2(taken < 25, qPrintable(QString::number(taken)));

        // Sorting works on the new reference.
        const size_t before = p.emitted_count();
        QVERIFY(p.wait_for_maps(before + 6));
        QCOMPARE(p.monitor->send_command('2'), sim_ok);
        // The enabled button is awaited as well as the flag, because it is clicked further down
        // and a click on a disabled button does nothing.
        QVERIFY(loop_until([&] { return !w.running && w.ui->btn_black->isEnabled(); }, 30000));
        QVERIFY(p.drain());
        const std::vector<EmittedMap> maps = p.emitted();
        const QString logged = p.check_maps_against_logs();
        QVERIFY2(logged.isEmpty(), qPrintable(logged));

        p.out.clear();
        pvsim::set_view(pvsim::View::WhiteTile);
        w.ui->btn_white->click();
        // Both conditions are needed: the view may change only when the result is reported and the
        // camera has stopped acquiring, or the white reference could catch dark lines.
        QVERIFY(loop_until([&] { return !captures_done(p.out.lines()).isEmpty() && !camera->acquiring(); }, 20000));
        pvsim::set_view(pvsim::View::Dark);
        w.ui->btn_black->click();
        // The output was not cleared between the two captures, so the second one is finished when
        // two result lines are there.
        QVERIFY(loop_until([&] { return captures_done(p.out.lines()).size() == 2 && !camera->acquiring(); }, 20000));
        pvsim::set_view(pvsim::View::Belt);
        QCOMPARE(captures_done(p.out.lines()),
                 (QStringList{">>> white frame acquisition OK! >>>", ">>> black frame acquisition OK! >>>"}));
        const double white_off = worst_offset(p.app.dir.read("white"), pvsim::View::WhiteTile);
        const double black_off = worst_offset(p.app.dir.read("black"), pvsim::View::Dark);
        QVERIFY2(white_off < 25, qPrintable(QString::number(white_off)));
        QVERIFY2(black_off < 25, qPrintable(QString::number(black_off)));
        report_figures("references, monitor start during a capture",
                       {{"maps", QString::number(maps.size())},
                        {"worst pixel off its level, white", QString::number(white_off, 'f', 1)},
                        {"worst pixel off its level, black", QString::number(black_off, 'f', 1)}});
    }
};

QTEST_MAIN(TestReferencesFaults)
#include "test_references_faults.moc"
