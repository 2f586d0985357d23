/*
 * Follows a Widget through its start and its end: the printed attempts to open two cameras, the
 * state of the page once make() has returned, and the stop of its threads on destruction. The
 * camera search runs inside make(), so simulated cameras, reference files and faults are arranged
 * before it and the capture of stdout is started before it too. Anything set up later would miss
 * the search.
 */
#include "app_fixture.h"

#include "pipeline/send_thread.h"

#include <QElapsedTimer>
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
        // The comparison begins at the greeting, so earlier output does not matter; from there on
        // each line and its place count.
        int from = lines.indexOf(" welcome tq ! ");
        QVERIFY(from >= 0);
        QStringList expected{" welcome tq ! "};
        // Five tries in all: four that fail and announce another, then a fifth that gives up. The
        // RGB camera below gets three in the same way, two plus a last one.
        for (int i = 0; i < 4; ++i)
            expected << "*** No device found! ***" << "*** init camera error, error code: -1 ***"
                     << ">>> try to init camera again... >>>";
        expected << "*** No device found! ***" << "camera init failed for 5 times!";
        for (int i = 0; i < 2; ++i)
            expected << "*** No device found! ***" << "*** init rgb_camera error, error code: -1 ***"
                     << ">>> try to init rgb_camera again... >>>";
        expected << "*** No device found! ***" << "camera init failed for 3 times!" << ">>> init camera successfully "
                 << " hello tq ! ";
        QCOMPARE(lines.mid(from), expected);
        QCOMPARE(w.ui->lab_spec_isconnect->styleSheet(), QString("background-color: rgb(237, 212, 0);"));
        QCOMPARE(w.ui->lab_rgb_isconnect->styleSheet(), QString("background-color: rgb(237, 212, 0);"));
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
