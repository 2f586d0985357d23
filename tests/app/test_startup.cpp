#include "app_fixture.h"

#include "pipeline/send_thread.h"
#include "settings/plant.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTabBar>
#include <QTest>

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void both_cameras_absent()
    {
        AppFixture app;
        StdoutCapture out;
        Widget& w = app.make();
        QStringList lines = out.lines();
        int from = lines.indexOf(" welcome tq ! ");
        QVERIFY(from >= 0);
        QStringList expected{" welcome tq ! "};
        for (int i = 0; i < 4; ++i)
            expected << "*** No device found! ***" << "*** init camera error, error code: -1 ***"
                     << ">>> try to init camera again... >>>";
        expected << "*** No device found! ***" << "camera init failed for 5 times!";
        for (int i = 0; i < 2; ++i)
            expected << "*** No device found! ***" << "*** init rgb_camera error, error code: -1 ***"
                     << ">>> try to init rgb_camera again... >>>";
        expected << "*** No device found! ***" << "camera init failed for 3 times!"
                 << "*** init camera incomplete: the spectral and the RGB camera are not up ***" << " hello tq ! ";
        QCOMPARE(lines.mid(from), expected);
        QCOMPARE(w.ui->lab_spec_isconnect->styleSheet(), QString("background-color: rgb(186, 189, 182);"));
        QCOMPARE(w.ui->lab_rgb_isconnect->styleSheet(), QString("background-color: rgb(186, 189, 182);"));

        // Sorting asked for without cameras: the page says so where the
        // operator looks, in the lamps' yellow, with what to do.
        out.clear();
        w.ui->btn_start->click();
        QVERIFY(out.lines().contains(
            "*** sorting started, but the spectral and the RGB camera are not up: no frame pairs until it is ***"));
        QCOMPARE(w.ui->lab_info->text(), QString("相机未连接：检查相机电源和网线，再按开始分选"));
        QCOMPARE(w.ui->lab_info->styleSheet(), QString("QLabel{background-color: rgb(237, 212, 0);}"));
        QVERIFY(!w.running);
    }

    // The welcome page's two hour counts, each with its caption just left of
    // it on the same row: the lamp's and the running time's.
    void the_hours_are_captioned()
    {
        // Lamp seconds, the password, running seconds.
        AppFixture app(default_parameter_file, "7200\n1234\n18000\n");
        Widget& w = app.make();
        const struct {
            QLabel* caption;
            QLabel* hours;
            const char* text;
            const char* value;
        } rows[] = {{w.ui->label_runtime_5, w.ui->label_lamptime, "光源：", "2"},
                    {w.ui->label_runtime_caption, w.ui->label_runtime, "运行：", "5"}};
        for (const auto& row : rows) {
            QCOMPARE(row.caption->text(), QString(row.text));
            QCOMPARE(row.hours->text(), QString(row.value));
            QCOMPARE(row.caption->y(), row.hours->y());
            QVERIFY(row.caption->x() < row.hours->x());
            QVERIFY(row.caption->x() + QFontMetrics(row.caption->font()).boundingRect(row.caption->text()).width() <=
                    row.hours->x());
        }
    }

    void spectral_camera_up_on_the_third_try()
    {
        AppFixture app(default_parameter_file, default_sys_parameter_file, Cameras::present);
        // Regions 0+100 and 200+50: 150 rows per line.
        QByteArray reference(150 * 4096, '\0');
        // Each reference holds 150 * 4096 = 614400 bytes. Both must exist before make(), which
        // loads the calibration during the start.
        app.dir.write("black", reference);
        app.dir.write("white", reference);
        pvsim::Faults refusing;
        // Two refusals use up two of the five tries and the third connects, so the failure and
        // retry lines are each counted twice below.
        refusing.connect_refusals = 2;
        pvsim::set_faults(pvsim::spectral_mac, refusing);
        StdoutCapture out;
        Widget& w = app.make();
        QStringList lines = out.lines();
        QCOMPARE(lines.filter("*** init camera error, error code: -1 ***").size(), 2);
        QCOMPARE(lines.filter(">>> try to init camera again... >>>").size(), 2);
        QCOMPARE(lines.filter("*** Unable to connect to ").size(), 2);
        QCOMPARE(lines.filter(">>> Successfully connected to ").size(), 2);  // spectral and RGB
        QVERIFY(!lines.contains("camera init failed for 5 times!"));
        QVERIFY(lines.contains(">>> load calibration init success! >>> "));
        QCOMPARE(w.ui->lab_info->text(), QString("校正已完成"));
        QCOMPARE(w.ui->lab_spec_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
        QCOMPARE(w.ui->lab_rgb_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
    }

    void which_cameras_are_up_is_said_data()
    {
        QTest::addColumn<bool>("spectral");
        QTest::addColumn<bool>("rgb");
        QTest::addColumn<QString>("startup");
        QTest::addColumn<QString>("at_start");   // empty: no such line
        QTest::newRow("both") << true << true << ">>> init camera successfully " << "";
        QTest::newRow("no RGB") << true << false << "*** init camera incomplete: the RGB camera is not up ***"
                                << "*** sorting started, but the RGB camera is not up: no frame pairs until it is ***";
        QTest::newRow("no spectral") << false << true
                                     << "*** init camera incomplete: the spectral camera is not up ***"
                                     << "*** sorting started, but the spectral camera is not up: no frame pairs "
                                        "until it is ***";
    }
    void which_cameras_are_up_is_said()
    {
        QFETCH(bool, spectral);
        QFETCH(bool, rgb);
        QFETCH(QString, startup);
        QFETCH(QString, at_start);
        AppFixture app(default_parameter_file, default_sys_parameter_file, Cameras::present);
        plant.shutter_move_pause_ms = 10;
        pvsim::Faults missing;
        missing.missing = true;
        if (!spectral)
            pvsim::set_faults(pvsim::spectral_mac, missing);
        if (!rgb)
            pvsim::set_faults(pvsim::rgb_mac, missing);
        StdoutCapture out;
        Widget& w = app.make();
        QStringList lines = out.lines();
        QCOMPARE(lines.filter("init camera").filter(QRegularExpression("^(>>>|\\*\\*\\*) init camera (s|i)")),
                 QStringList{startup});
        // The start runs within the tap.
        w.ui->btn_start->click();
        lines = out.lines();
        QCOMPARE(lines.filter("*** sorting started, but").size(), at_start.isEmpty() ? 0 : 1);
        if (!at_start.isEmpty())
            QVERIFY2(lines.contains(at_start), qPrintable(lines.join('\n')));
        if (w.running)
            w.ui->btn_stop->click();
    }

    void a_camera_lost_turns_its_lamp_yellow_and_back_green()
    {
        AppFixture app(default_parameter_file, default_sys_parameter_file, Cameras::present);
        plant.shutter_move_pause_ms = 10;
        Widget& w = app.make();
        const QString green = "QLabel{background-color:rgb(0, 255, 0);}";
        QCOMPARE(w.ui->lab_rgb_isconnect->styleSheet(), green);
        StdoutCapture out;
        w.ui->btn_start->click();
        QTRY_VERIFY(w.running);
        pvsim::Faults lost;
        lost.link_lost = true;
        pvsim::set_faults(pvsim::rgb_mac, lost);
        QTRY_COMPARE_WITH_TIMEOUT(w.ui->lab_rgb_isconnect->styleSheet(),
                                  QString("QLabel{background-color: rgb(237, 212, 0);}"), 10000);
        QTest::qWait(1200);   // said once, not at every look
        QCOMPARE(out.lines().filter("*** the RGB camera is lost: its lamp is yellow ***").size(), 1);
        QCOMPARE(w.ui->lab_spec_isconnect->styleSheet(), green);
        // Not looked for while sorting runs.
        QTest::qWait(6000);
        QVERIFY(!out.lines().contains(">>> the RGB camera is up again >>>"));
        w.ui->btn_stop->click();
        // Still gone: the next start says it is not up.
        w.ui->btn_start->click();
        QVERIFY(out.lines().contains("*** sorting started, but the RGB camera is not up: no frame pairs until it is ***"));
        w.ui->btn_stop->click();
        // Back while stopped: brought up again, lamp green.
        pvsim::set_faults(pvsim::rgb_mac, pvsim::Faults{});
        QTRY_COMPARE_WITH_TIMEOUT(w.ui->lab_rgb_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"),
                                  15000);
        QCOMPARE(out.lines().filter(">>> the RGB camera is up again >>>").size(), 1);
        const int starts = out.lines().filter("*** sorting started, but").size();
        w.ui->btn_start->click();
        QCOMPARE(out.lines().filter("*** sorting started, but").size(), starts);
        QTRY_VERIFY(w.running);
        w.ui->btn_stop->click();
    }

    void start_state()
    {
        AppFixture app;
        Widget& w = app.make();
        QVERIFY(w.isFullScreen());
        QCOMPARE(w.ui->tabWidget->currentIndex(), 0);
        QTabBar* bar = w.ui->tabWidget->findChild<QTabBar*>();
        QVERIFY(bar);
        QVERIFY(!bar->isVisible());
        QCOMPARE(w.ui->spinBox_channel->value(), 1);
        // The casts give the list one element type, and objectName() tells which button failed.
        for (QWidget* disabled : {static_cast<QWidget*>(w.ui->btn_stop), static_cast<QWidget*>(w.ui->btn_save_disenable),
                                  static_cast<QWidget*>(w.ui->btn_capture), static_cast<QWidget*>(w.ui->btn_close_conveyor),
                                  static_cast<QWidget*>(w.ui->btn_close_lamp)})
            QVERIFY2(!disabled->isEnabled(), qPrintable(disabled->objectName()));
        QVERIFY(w.ui->btn_start->isEnabled());
        QVERIFY(w.ui->btn_open_conveyor->isEnabled());
        QVERIFY(!w.running);
    }

    void window_close_ends_the_threads()
    {
        AppFixture app;
        Widget& w = app.make();
        // Without a running thread the timing below would pass and prove nothing.
        QVERIFY(w.send_thread->isRunning());
        QElapsedTimer t;
        t.start();
        // Destroys the Widget inside the timed span, so the wait for its threads is measured. The
        // reference w must not be used from here on.
        app.widget.reset();
        // Liveness only: the end must not hang on the exchange thread.
        QVERIFY(t.elapsed() < 10000);
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
