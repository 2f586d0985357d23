#include "app_fixture.h"

#include "camera/camera.h"

#include <QTest>

// One Widget with both simulated cameras for the whole test: the spectral
// camera's configuration costs three seconds.
class TestReferences : public QObject {
    Q_OBJECT
    std::unique_ptr<AppFixture> app;
    Widget* w = nullptr;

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
        w = &app->make();
        w->flat_field_wait_ms = 50;
    }
    void cleanupTestCase() { app.reset(); }

    void spectral_captures_write_both_references()
    {
        StdoutCapture out;
        pvsim::set_view(pvsim::View::Dark);
        w->ui->btn_black->click();
        QCOMPARE(w->ui->lab_info->text(), QString("校正完成"));
        QVERIFY(wait_line(out, ">>> black frame acquisition OK! >>>"));
        QTRY_VERIFY(!camera->acquiring());
        QCOMPARE(out.lines().filter(">>> acquisition number: ").size(), 36);
        pvsim::set_view(pvsim::View::WhiteTile);
        w->ui->btn_white->click();
        QVERIFY(wait_line(out, ">>> white frame acquisition OK! >>>"));
        QTRY_VERIFY(!camera->acquiring());
        // Regions 0+100 and 200+50: 150 rows of 1024 floats.
        const QByteArray black = app->dir.read("black"), white = app->dir.read("white");
        QCOMPARE(black.size(), 150 * 4096);
        QCOMPARE(white.size(), 150 * 4096);
        const float* b = reinterpret_cast<const float*>(black.constData());
        const float* wh = reinterpret_cast<const float*>(white.constData());
        QVERIFY(b[0] > 90 && b[0] < 260);
        QVERIFY(wh[0] > 3400 && wh[0] < 3950);
        pvsim::set_view(pvsim::View::Belt);
    }

    void capture_ignored_while_sorting()
    {
        StdoutCapture out;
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

        app->dir.write("white", QByteArray(100, '\0'));
        StdoutCapture out;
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
        pvsim::clear_record(pvsim::rgb_mac);
        w->ui->btn_rgb_white->click();
        QVERIFY(w->ui->btn_rgb_white->isEnabled());
        QVERIFY(w->ui->btn_rgb_black->isEnabled());
        QCOMPARE(w->ui->lab_info->text(), QString("校正完成"));
        std::vector<std::string> steps;
        for (const pvsim::Event& e : pvsim::record(pvsim::rgb_mac).events)
            if (e.kind == pvsim::EventKind::Write || e.kind == pvsim::EventKind::Command)
                steps.push_back(e.name + (e.value.empty() ? "" : "=" + e.value));
        QCOMPARE(steps, (std::vector<std::string>{"LineTriggerMode=Off", "AcquisitionLineRate=4800", "FFCCalPRNU",
                                                  "FFCUserSetSave", "LineTriggerMode=On", "LineTriggerSource=Line2",
                                                  "UserSetSave"}));

        pvsim::Faults faults;
        faults.failing_features["LineTriggerMode"] = pvsim::always;
        pvsim::set_faults(pvsim::rgb_mac, faults);
        StdoutCapture out;
        w->ui->btn_rgb_black->click();
        QCOMPARE(out.lines(), (QStringList{"rgb_black", "set triggermode failed"}));
        QVERIFY(!w->ui->btn_rgb_white->isEnabled());
        QVERIFY(!w->ui->btn_rgb_black->isEnabled());
        pvsim::set_faults(pvsim::rgb_mac, {});
    }
};

QTEST_MAIN(TestReferences)
#include "test_references.moc"
