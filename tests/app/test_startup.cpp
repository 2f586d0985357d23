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
        int from = lines.indexOf(" welcome tq ! ");
        QVERIFY(from >= 0);
        QStringList expected{" welcome tq ! "};
        for (int i = 0; i < 4; ++i)
            expected << "*** init camera error, error code: -1 ***" << ">>> try to init camera again... >>>";
        expected << "camera init failed for 5 times!";
        for (int i = 0; i < 2; ++i)
            expected << "*** init rgb_camera error, error code: -1 ***" << ">>> try to init rgb_camera again... >>>";
        expected << "camera init failed for 3 times!" << ">>> init camera successfully " << " hello tq ! ";
        QCOMPARE(lines.mid(from), expected);
        QCOMPARE(w.ui->lab_spec_isconnect->styleSheet(), QString("background-color: rgb(237, 212, 0);"));
        QCOMPARE(w.ui->lab_rgb_isconnect->styleSheet(), QString("background-color: rgb(237, 212, 0);"));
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
        QVERIFY(w.send_thread->isRunning());
        QElapsedTimer t;
        t.start();
        app.widget.reset();
        // Liveness only: the end must not hang on the exchange thread.
        QVERIFY(t.elapsed() < 10000);
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
