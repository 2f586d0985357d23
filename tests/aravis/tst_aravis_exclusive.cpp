// Another program holds control of the spectral camera: the bring-up does not
// take it as connected, says who holds it, is quick about it, and takes the
// camera once the other program lets go.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <PvAravis.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

class TestAravisExclusive : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;
    Peer holder_;

private slots:
    void initTestCase()
    {
        const QString peers = start_peers(responder_, spectral_, nullptr);
        QVERIFY2(peers.isEmpty(), qPrintable(peers));
        point_cameras_at_namespace();
        apply_camera_settings();
        QVERIFY2(holder_.start_holder("127.0.0.2"), qPrintable(holder_.failure()));
    }
    void cleanupTestCase() { release_camera_globals(); }

    void the_held_line_names_the_holder()
    {
        QCOMPARE(pvarv::held_line("70:f8:e7:b0:07:c4", 0x7f000001, 0xe7c3),
                 std::string("*** aravis: 70:f8:e7:b0:07:c4 is held by another program at 127.0.0.1:59331 (it has "
                             "control of the camera); close it first ***"));
        QCOMPARE(pvarv::held_line("x", 0, 0),
                 std::string("*** aravis: x is held by another program (it has control of the camera); close it "
                             "first ***"));
    }

    void a_held_camera_is_not_taken_and_its_holder_named()
    {
        qInfo("%s", qPrintable(holder_.output().join(" | ")));
        camera = new Camera(nullptr);
        StdoutCapture out;
        QElapsedTimer t;
        t.start();
        QVERIFY(camera->init_camera() != 0);
        const qint64 took = t.elapsed();
        const QStringList lines = out.lines();
        qInfo("refused in %lld ms", took);
        QVERIFY2(lines.filter(QRegularExpression("^\\*\\*\\* aravis: 70:f8:e7:b0:07:c4 is held by another program "
                                                 "at 127\\.0\\.0\\.1 .*"))
                         .size() == 1,
                 qPrintable(lines.join('\n')));
        QVERIFY(lines.filter(">>> Successfully connected").isEmpty());
        // One attempt, not the writes' time-outs one after another (24 s).
        QVERIFY2(took < 20000, qPrintable(lines.join('\n')));
    }

    void once_let_go_the_camera_is_taken()
    {
        holder_.kill();
        int attempts = 0;
        QVERIFY(wait_until([&] { return ++attempts <= 10 && camera->init_camera() == 0; }, 60000));
        qInfo("taken at attempt %d", attempts);
        QCOMPARE(spectral_.get("PixelFormat"), QString("Mono12"));
    }
};

ARAVIS_TEST_MAIN(TestAravisExclusive)
#include "tst_aravis_exclusive.moc"
