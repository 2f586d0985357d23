#include "app_fixture.h"

#include "pipeline/send_thread.h"
#include "settings/plant.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

// The paths come from the shared plant settings, so both processes meet at the same pipes.
static QStringList classifier_args(const QString& log)
{
    return {"--img", QString::fromStdString(plant.img_fifo), "--rgb", QString::fromStdString(plant.rgb_fifo),
            "--mask", QString::fromStdString(plant.mask_fifo), "--mask-rgb", QString::fromStdString(plant.mask_rgb_fifo),
            "--bands", "3", "--log", log};
}

class TestThresholds : public QObject {
    Q_OBJECT
private slots:
    void button_never_waits_for_the_classifier()
    {
        AppFixture app;
        Widget& w = app.make();
        w.ui->spinbox_threshold->setValue(3);
        w.ui->spinbox_threshold_rgb->setValue(4);
        StdoutCapture out;
        QElapsedTimer t;
        t.start();
        w.ui->btn_threshold_ok->click();
        QVERIFY(t.elapsed() < 2000);  // liveness: no classifier is there to open the pipes
        QTest::qWait(200);
        // With nobody reading the pipes, no threshold may be reported as sent yet.
        QVERIFY(out.lines().filter("threshold").isEmpty());

        // The classifier that comes later gets the new values first.
        QTRY_VERIFY(QFile::exists(QString::fromStdString(plant.mask_rgb_fifo)));
        QProcess classifier;
        const QString log = app.dir.path() + "/classifier.log";
        classifier.start(CLASSIFIER_SIM, classifier_args(log));
        QTRY_VERIFY_WITH_TIMEOUT(w.send_thread->classifier_connected(), 10000);
        QTRY_VERIFY(out.lines().contains(">>> spec threshold 3 send to python"));
        QVERIFY(out.lines().contains(">>> rgb threshold 4 send to python"));
        classifier.kill();
        // Reaps the killed process before its QProcess is destroyed.
        classifier.waitForFinished();
    }

    void button_sends_both_thresholds()
    {
        AppFixture app;
        Widget& w = app.make();
        QTRY_VERIFY(QFile::exists(QString::fromStdString(plant.mask_rgb_fifo)));
        QProcess classifier;
        const QString log = app.dir.path() + "/classifier.log";
        classifier.start(CLASSIFIER_SIM, classifier_args(log));
        QTRY_VERIFY_WITH_TIMEOUT(w.send_thread->classifier_connected(), 10000);
        w.ui->spinbox_threshold->setValue(12);
        w.ui->spinbox_threshold_rgb->setValue(2);
        // Capturing starts after the connection, so earlier output can't satisfy the checks below.
        StdoutCapture out;
        w.ui->btn_threshold_ok->click();
        QTRY_VERIFY(out.lines().contains("threshold send success  12"));
        QTRY_VERIFY(out.lines().contains("threshold send success  2"));
        // Reads the log afresh on each call and gives an empty string while it can't be opened, so
        // the checks can poll until the line appears.
        auto logged = [&log] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        // The output proves only the sending. The log also ties 12 to spectral and 2 to rgb, so
        // swapped values would fail.
        QTRY_VERIFY(logged().contains("threshold spectral 12"));
        QTRY_VERIFY(logged().contains("threshold rgb 2"));
        classifier.kill();
        classifier.waitForFinished();
    }
};

QTEST_MAIN(TestThresholds)
#include "test_thresholds.moc"
