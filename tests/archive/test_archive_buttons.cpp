// The dump switch and the capture button on the Widget.
#include "app_fixture.h"
#include "archive_files.h"

#include "pipeline/save_buf.h"
#include "pipeline/save_thread.h"
#include "pipeline/send_thread.h"

#include <QElapsedTimer>
#include <QTest>

// Each test makes its own AppFixture and Widget, so switch states, threads and archived files do
// not carry over between tests.
class TestArchiveButtons : public QObject {
    Q_OBJECT
private slots:
    void dump_switch()
    {
        AppFixture app;
        Widget& w = app.make();
        QVERIFY(w.ui->btn_save_enable->isEnabled());
        QVERIFY(!w.ui->btn_save_disenable->isEnabled());
        // The exchange thread's flag is checked along with the buttons: exactly one button is
        // enabled at a time, and it is the one that would change the flag.
        QVERIFY(!w.send_thread->save_enabled);

        w.ui->btn_save_enable->click();
        QVERIFY(w.send_thread->save_enabled);
        QVERIFY(!w.ui->btn_save_enable->isEnabled());
        QVERIFY(w.ui->btn_save_disenable->isEnabled());

        w.ui->btn_save_disenable->click();
        QVERIFY(!w.send_thread->save_enabled);
        QVERIFY(w.ui->btn_save_enable->isEnabled());
        QVERIFY(!w.ui->btn_save_disenable->isEnabled());
    }

    void capture_writes_the_archive()
    {
        AppFixture app;
        Widget& w = app.make();
        // The archive exists from start-up, sized for the three selected
        // bands of the settings file.
        QVERIFY(w.save_thread && w.save_thread->isRunning());
        QVERIFY(save_buf_queue);
        // A band takes 256 * 1024 floats, which is 1048576 bytes, so three bands need 3145728.
        QCOMPARE(save_buf_queue->spec_bytes(), size_t(3) * 1048576);
        StdoutCapture out;
        w.ui->btn_capture->setEnabled(true);  // as the accepted password leaves it
        w.ui->btn_capture->click();
        QElapsedTimer t;
        t.start();
        // The save runs on its own thread, so the test polls for its closing line. On a timeout
        // the loop just ends and the comparison below shows what was printed.
        while (!out.lines().contains("acquired!!") && t.elapsed() < 20000)
            QTest::qWait(10);
        QCOMPARE(out.lines(), (QStringList{">>> save success", ">>> save success", "acquired!!"}));
        const QStringList files = archive_files(app.dir.path());
        QCOMPARE(files.size(), 4);
        // Raw files hold the three bands, 3 MiB. Masks are 1 MiB whatever the number of bands.
        for (const QString& f : files)
            QCOMPARE(QFileInfo(app.dir.path() + "/" + f).size(), qint64(f.endsWith(".raw") ? 3 : 1) * 1048576);
    }

    void capture_without_a_save_thread_does_nothing()
    {
        AppFixture app;
        Widget& w = app.make();
        delete w.save_thread;
        // The pointer must be cleared after the delete, or the handler would see a dangling
        // pointer in place of a missing thread.
        w.save_thread = nullptr;
        StdoutCapture out;
        w.On_btn_capture_clicked();
        // Gives a save started by mistake time to print or write something before the checks.
        QTest::qWait(100);
        QVERIFY(out.lines().isEmpty());
        QVERIFY(archive_files(app.dir.path()).isEmpty());
    }

    void window_close_ends_the_save_thread()
    {
        AppFixture app;
        Widget& w = app.make();
        // QPointer turns null when its object is destroyed, so the check below proves that the
        // thread object was deleted and not merely stopped.
        QPointer<SaveThread> thread = w.save_thread;
        QVERIFY(thread->isRunning());
        QElapsedTimer t;
        t.start();
        app.widget.reset();
        QVERIFY(t.elapsed() < 20000);
        QVERIFY(thread.isNull());
        QVERIFY(!save_buf_queue);
    }
};

QTEST_MAIN(TestArchiveButtons)
#include "test_archive_buttons.moc"
