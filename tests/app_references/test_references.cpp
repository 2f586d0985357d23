#include "app_fixture.h"

#include "camera/camera.h"
#include "camera/spectral_callbacks.h"

#include "pipe_reader_release.h"
#include "reference_levels.h"

#include <QTest>
#include <QTimer>

#include <sys/stat.h>

// One Widget with both simulated cameras for the whole test: the spectral
// camera's configuration costs three seconds.
class TestReferences : public QObject {
    Q_OBJECT
    std::unique_ptr<AppFixture> app;
    // Borrowed from the fixture, which owns the widget: the pointer dangles once cleanupTestCase()
    // has reset app.
    Widget* w = nullptr;
    // Holds what start-up prints until the first slot has read it; that slot drops it before
    // making a capture of its own.
    std::unique_ptr<StdoutCapture> start_up;
    std::unique_ptr<PipeReaderRelease> pipe_release;

    // Polls with qWait() so that events are still delivered while it waits. The last look after
    // the deadline counts a line that came during the final wait. The line has to match a whole
    // entry, and one already in this capture answers at once.
    bool wait_line(StdoutCapture& out, const QString& line, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!out.lines().contains(line) && t.elapsed() < ms)
            QTest::qWait(10);
        return out.lines().contains(line);
    }

private slots:
    void initTestCase()
    {
        app = std::make_unique<AppFixture>(default_parameter_file, default_sys_parameter_file, Cameras::present);
        // A named pipe where ./white belongs: start-up must not wait on it.
        const std::string white = app->dir.path().toStdString() + "/white";
        QCOMPARE(::mkfifo(white.c_str(), 0644), 0);
        pipe_release = std::make_unique<PipeReaderRelease>(white);
        // Begun before make(), or the lines printed during start-up would be missed.
        start_up = std::make_unique<StdoutCapture>();
        w = &app->make();
        w->flat_field_wait_ms = 50;
    }
    void cleanupTestCase() { app.reset(); }

    void a_named_pipe_at_white_is_refused()
    {
        const QString refused = "*** ./white is not a regular file (a named pipe); a neutral reference is used ***";
        const QStringList lines = start_up->lines();
        start_up.reset();
        QVERIFY(lines.contains(refused));
        // The filter matches a substring, so a second complaint about ./white in other words would
        // be counted too.
        QCOMPARE(lines.filter("*** ./white").size(), 1);
        QVERIFY(!lines.contains(">>> load calibration init success! >>> "));
        QVERIFY(lines.contains(">>> init camera successfully "));
        const float* white = camera->white_buf.get();
        // The neutral reference is 4095 in every float of the line, which also shows that nothing
        // from the pipe got into the buffer.
        QVERIFY(std::all_of(white, white + camera->line_size, [](float v) { return v == 4095.0f; }));

        // And "加载" answers too.
        ModalBoxCatcher box;
        StdoutCapture out;
        w->ui->btn_load_calibration->click();
        QTRY_VERIFY(box.seen);
        QCOMPARE(box.text, QString("load failed!"));
        QVERIFY(out.lines().contains(refused));
        QVERIFY(!out.lines().contains(">>> white file loaded successfully! >>>"));
        QVERIFY(std::all_of(white, white + camera->line_size, [](float v) { return v == 4095.0f; }));
        QVERIFY2(!pipe_release->released(), "a load blocked on the named pipe");
        pipe_release.reset();
        // Frees the path for the regular file that the next slot's white capture writes.
        QVERIFY(QFile::remove(app->dir.path() + "/white"));
    }

    void spectral_captures_write_both_references()
    {
        StdoutCapture out;
        pvsim::set_view(pvsim::View::Dark);
        w->ui->btn_black->click();
        QCOMPARE(w->ui->lab_info->text(), QString("校正完成"));
        QVERIFY(wait_line(out, ">>> black frame acquisition OK! >>>"));
        // The printed line is not yet the end: a press while the camera still acquires is ignored,
        // so the white press has to wait until acquiring() is false.
        QTRY_VERIFY(!camera->acquiring());
        // Counted before the white press, whose own lines would land in the same capture.
        QCOMPARE(out.lines().filter(">>> acquisition number: ").size(), 36);
        pvsim::set_view(pvsim::View::WhiteTile);
        w->ui->btn_white->click();
        QVERIFY(wait_line(out, ">>> white frame acquisition OK! >>>"));
        QTRY_VERIFY(!camera->acquiring());
        // Regions 0+100 and 200+50: 150 rows of 1024 floats.
        const QByteArray black = app->dir.read("black"), white = app->dir.read("white");
        // 150 rows x 1024 floats x 4 bytes = 614400 bytes, the size named in the reload slot's
        // message.
        QCOMPARE(black.size(), 150 * 4096);
        QCOMPARE(white.size(), 150 * 4096);
        const float* b = reinterpret_cast<const float*>(black.constData());
        const float* wh = reinterpret_cast<const float*>(white.constData());
        // A look at the first float only, enough to catch swapped files; later slots check every
        // pixel with worst_offset().
        QVERIFY(b[0] > 90 && b[0] < 260);
        QVERIFY(wh[0] > 3400 && wh[0] < 3950);
        pvsim::set_view(pvsim::View::Belt);
    }

    // A start while a capture is still summing ends the capture: nothing is
    // written from its lines, and the captures after it are whole.
    void start_during_a_capture_writes_no_mixed_reference()
    {
        const QByteArray black_before = app->dir.read("black");
        const QByteArray white_before = app->dir.read("white");
        StdoutCapture out;
        // The belt stands still: once the trigger is on, no line comes.
        pvsim::encoder_stop();
        // 10 lines a second: the capture cannot finish before the start ends it.
        pvsim::Faults slow;
        slow.line_delay = std::chrono::milliseconds(100);
        pvsim::set_faults(pvsim::spectral_mac, slow);
        w->reference_capture_wait_ms = 200;
        pvsim::set_view(pvsim::View::Dark);
        w->ui->btn_black->click();
        // Makes sure that the sum already holds lines to throw away; 3 is also the lower bound of
        // the count checked below.
        QVERIFY(wait_line(out, ">>> acquisition number: 3"));
        w->ui->btn_start->click();
        pvsim::set_faults(pvsim::spectral_mac, {});
        QVERIFY(w->running);
        QVERIFY(out.lines().contains(">>> start acquisition >>>"));
        const QRegularExpression ended("^\\*\\*\\* black reference capture ended by the start of sorting: "
                                       "its (\\d+) lines are thrown away, \\./black is unchanged \\*\\*\\*$");
        // Besides ruling out a repeat, this protects the [0] below: a failed QCOMPARE leaves the
        // slot before an empty list is indexed.
        QCOMPARE(out.lines().filter(ended).size(), 1);
        const int thrown = ended.match(out.lines().filter(ended)[0]).captured(1).toInt();
        // At least the three lines waited for, and fewer than calibration_lines, since a complete
        // sum would have been a finished capture.
        QVERIFY2(thrown >= 3 && thrown < calibration_lines, qPrintable(QString::number(thrown)));
        QCOMPARE(out.lines().filter(QRegularExpression("^\\*\\*\\* ")).size(), 1);
        // Sorting must have taken the callback over from the capture, or its lines would go on
        // being summed as a reference.
        QVERIFY(camera->data_callback.load() == onDataCallback_acquisition);
        w->ui->btn_stop->click();
        QVERIFY(!w->running);
        // Compared byte for byte after the stop, so a write made at any point of the sorting run
        // would show as well.
        QCOMPARE(app->dir.read("black"), black_before);
        QCOMPARE(app->dir.read("white"), white_before);
        QVERIFY(captures_done(out.lines()).isEmpty());

        pvsim::set_view(pvsim::View::WhiteTile);
        w->ui->btn_white->click();
        QVERIFY(wait_line(out, ">>> white frame acquisition OK! >>>"));
        QTRY_VERIFY(!camera->acquiring());
        pvsim::set_view(pvsim::View::Dark);
        w->ui->btn_black->click();
        QVERIFY(wait_line(out, ">>> black frame acquisition OK! >>>"));
        QTRY_VERIFY(!camera->acquiring());
        pvsim::set_view(pvsim::View::Belt);
        pvsim::encoder_start();
        // The list covers the whole slot: the ended capture adds no entry, and the two complete
        // ones stand in the order of their presses.
        QCOMPARE(captures_done(out.lines()),
                 (QStringList{">>> white frame acquisition OK! >>>", ">>> black frame acquisition OK! >>>"}));
        const double white_off = worst_offset(app->dir.read("white"), pvsim::View::WhiteTile);
        const double black_off = worst_offset(app->dir.read("black"), pvsim::View::Dark);
        QVERIFY2(white_off < 25, qPrintable(QString::number(white_off)));
        QVERIFY2(black_off < 25, qPrintable(QString::number(black_off)));
        // Later slots use the same widget, so the 200 ms set above must not stay.
        w->reference_capture_wait_ms = 1000;
    }

    // A start tapped while a reference button lets the event loop in waits
    // for the capture: the reference is taken whole, then sorting starts.
    void start_during_the_reference_press_waits()
    {
        StdoutCapture out;
        pvsim::set_view(pvsim::View::WhiteTile);
        QTimer::singleShot(0, w, [this] { w->ui->btn_start->click(); });
        w->ui->btn_white->click();
        QVERIFY(w->running);
        pvsim::set_view(pvsim::View::Belt);
        QCOMPARE(captures_done(out.lines()), QStringList{">>> white frame acquisition OK! >>>"});
        QVERIFY(out.lines().filter(" refused: ").isEmpty());
        QVERIFY(out.lines().filter("reference capture ended by the start").isEmpty());
        QVERIFY(camera->data_callback.load() == onDataCallback_acquisition);
        QVERIFY(!camera->white_requested && !camera->black_requested);
        const double off = worst_offset(app->dir.read("white"), pvsim::View::WhiteTile);
        QVERIFY2(off < 25, qPrintable(QString::number(off)));
        w->ui->btn_stop->click();
        QVERIFY(!w->running);
    }

    // The white button tapped while the black one lets the event loop in is
    // refused: one capture runs, the black one, and only ./black is written.
    void second_press_inside_a_press()
    {
        const QByteArray white_before = app->dir.read("white");
        StdoutCapture out;
        pvsim::set_view(pvsim::View::Dark);
        QTimer::singleShot(0, w, [this] { w->ui->btn_white->click(); });
        w->ui->btn_black->click();
        QVERIFY(out.lines().contains("*** calibration refused: a calibration runs ***"));
        QVERIFY(wait_line(out, ">>> black frame acquisition OK! >>>"));
        QTRY_VERIFY(!camera->acquiring());
        pvsim::set_view(pvsim::View::Belt);
        QCOMPARE(captures_done(out.lines()), QStringList{">>> black frame acquisition OK! >>>"});
        QCOMPARE(app->dir.read("white"), white_before);
        const double off = worst_offset(app->dir.read("black"), pvsim::View::Dark);
        QVERIFY2(off < 25, qPrintable(QString::number(off)));
        QVERIFY(!camera->black_requested && !camera->white_requested);
    }

    void capture_ignored_while_sorting()
    {
        StdoutCapture out;
        // Only the flag is set, with no sorting behind it, so the refusal is shown to follow from
        // running even with an idle camera. It is cleared before the checks because a failing one
        // leaves the slot at once.
        w->running = true;
        w->ui->btn_white->click();
        w->running = false;
        QCOMPARE(out.lines(), QStringList{"*** reference capture ignored: the spectral camera is acquiring ***"});
        QVERIFY(!camera->acquiring());
    }

    void reload_tells_the_operator()
    {
        ModalBoxCatcher box;
        w->ui->btn_load_calibration->click();
        QTRY_VERIFY(box.seen);
        QCOMPARE(box.text, QString("load success!"));
        QCOMPARE(w->ui->lab_info->text(), QString("加载校正文件成功"));

        // 100 bytes fail the size check while ./black is still whole: its success line is printed,
        // yet the load as a whole is reported as failed.
        app->dir.write("white", QByteArray(100, '\0'));
        StdoutCapture out;
        // A second catcher is needed, since box has already seen its dialog and would end the wait
        // at once.
        ModalBoxCatcher failed;
        w->ui->btn_load_calibration->click();
        QTRY_VERIFY(failed.seen);
        QCOMPARE(failed.text, QString("load failed!"));
        QCOMPARE(w->ui->lab_info->text(), QString("加载校正文件失败"));
        QVERIFY(out.lines().contains("*** ./white holds 100 bytes where 614400 belong to the current regions; a neutral reference is used ***"));
        QVERIFY(!out.lines().contains(">>> white file loaded successfully! >>>"));
        QVERIFY(out.lines().contains(">>> black file loaded successfully! >>>"));
    }

    void rgb_flat_fields()
    {
        // Empties the record so that it holds this press's steps and nothing from start-up.
        pvsim::clear_record(pvsim::rgb_mac);
        w->ui->btn_rgb_white->click();
        QVERIFY(w->ui->btn_rgb_white->isEnabled());
        QVERIFY(w->ui->btn_rgb_black->isEnabled());
        QCOMPARE(w->ui->lab_info->text(), QString("校正完成"));
        std::vector<std::string> steps;
        for (const pvsim::Event& e : pvsim::record(pvsim::rgb_mac).events)
            if (e.kind == pvsim::EventKind::Write || e.kind == pvsim::EventKind::Command)
                steps.push_back(e.name + (e.value.empty() ? "" : "=" + e.value));
        // A write reads name=value and a command, having no value, just its name. The order
        // counts: the trigger is off and the line rate set before the calibration, and the trigger
        // is on again before UserSetSave.
        QCOMPARE(steps, (std::vector<std::string>{"LineTriggerMode=Off", "AcquisitionLineRate=4800", "FFCCalPRNU",
                                                  "FFCUserSetSave", "LineTriggerMode=On", "LineTriggerSource=Line2",
                                                  "UserSetSave"}));

        pvsim::Faults faults;
        faults.failing_features["LineTriggerMode"] = pvsim::always;
        pvsim::set_faults(pvsim::rgb_mac, faults);
        StdoutCapture out;
        w->ui->btn_rgb_black->click();
        // With LineTriggerMode failing, the press gives up at its first step, so no further line
        // follows.
        QCOMPARE(out.lines(), (QStringList{"rgb_black", "set triggermode failed"}));
        QVERIFY(!w->ui->btn_rgb_white->isEnabled());
        QVERIFY(!w->ui->btn_rgb_black->isEnabled());
        pvsim::set_faults(pvsim::rgb_mac, {});
    }
};

QTEST_MAIN(TestReferences)
#include "test_references.moc"
