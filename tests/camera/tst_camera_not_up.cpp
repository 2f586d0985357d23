// Cameras whose bring-up never succeeded: every operation the rest of the
// program may still call reports itself with one line and does nothing.

#include "camera_fixture.h"
#include "stdout_capture.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>

using Operation = std::function<int()>;
// The test table keeps each operation in a QVariant, so Qt's meta-type system has to know the
// std::function type before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(Operation)

namespace {

// Folds a PvResult into the same int column that the other operations use: 0 for success, -1 for
// any failure.
int result_code(const PvResult& r) { return r.IsOK() ? 0 : -1; }

}  // namespace

// Each test starts with a new pair of cameras whose init_camera() has already returned -1. The
// table test then calls one operation per row; the last test only destroys the cameras.
class TestCameraNotUp : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        // The reset leaves a network on which bring-up works, so it has to be emptied afterwards.
        // Otherwise both init_camera() calls below would succeed and nothing would be refused.
        pvsim::clear_network();
        apply_camera_settings();
        camera = new Camera;
        rgb_camera = new RGB_Camera;
        QCOMPARE(camera->init_camera(), -1);
        QCOMPARE(rgb_camera->init_camera(), -1);
    }
    void cleanup() { release_camera_globals(); }

    // Qt Test builds this table before init() runs for a row, so no camera may be touched here.
    // The lambdas read the global pointers only when the row is executed, by which time init() has
    // created the cameras.
    void operation_is_refused_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("lines");
        // Adapts operations without a return value to the int signature. The 0 expected in those
        // rows therefore comes from this wrapper, not from the camera; what such a row really
        // checks is the printed line and the state afterwards.
        auto op = [](std::function<void()> f) { return Operation([f] { f(); return 0; }); };

        QTest::newRow("spectral start") << op([] { camera->start_acquisition(); }) << 0
            << QStringList{"*** spectral camera is not initialised: start of acquisition skipped ***"};
        QTest::newRow("spectral stop") << op([] { camera->stop_acquisition(); }) << 0
            << QStringList{"*** spectral camera is not initialised: stop of acquisition skipped ***"};
        // Requesting a black reference takes three calls, yet one line is expected: registering
        // the callback and setting the flag print nothing, and only the start reports the refusal.
        QTest::newRow("spectral reference capture")
            << op([] {
                   camera->register_callback_calibration();
                   camera->black_requested = true;
                   camera->start_acquisition();
               })
            << 0 << QStringList{"*** spectral camera is not initialised: start of acquisition skipped ***"};
        // This load returns its own code, so it is wrapped directly instead of through op, and the
        // -1 is the camera's answer.
        QTest::newRow("spectral references at start-up") << Operation([] { return camera->init_calibration_load(); })
            << -1 << QStringList{"*** spectral camera is not initialised: loading the references skipped ***"};
        // The announcement is printed before the refusal, so this row has two lines. Its first
        // line is also what operation_is_refused() uses to decide that a finished signal is due.
        QTest::newRow("spectral references on request") << op([] { camera->load_calibration(); }) << 0
            << QStringList{">>> loading calibration file......",
                           "*** spectral camera is not initialised: loading the references skipped ***"};
        // Feature access depends on the device connection, so these rows say "not connected",
        // while starting, stopping and loading say "not initialised".
        QTest::newRow("spectral enumeration write")
            << Operation([] { return result_code(camera->set_enum("TriggerMode", "Off")); }) << -1
            << QStringList{"*** spectral camera is not connected: TriggerMode not written ***"};
        QTest::newRow("spectral float write")
            << Operation([] { return result_code(camera->set_float("AcquisitionFrameRate", 100.0)); }) << -1
            << QStringList{"*** spectral camera is not connected: AcquisitionFrameRate not written ***"};
        QTest::newRow("spectral parameters") << op([] { camera->get_camera_parameters(); }) << 0
            << QStringList{"*** spectral camera is not connected: parameters not read ***"};
        QTest::newRow("RGB start") << op([] { rgb_camera->start_acquisition(); }) << 0
            << QStringList{"*** RGB camera is not initialised: start of acquisition skipped ***"};
        QTest::newRow("RGB stop") << op([] { rgb_camera->stop_acquisition(); }) << 0
            << QStringList{"*** RGB camera is not initialised: stop of acquisition skipped ***"};
        QTest::newRow("RGB enumeration write")
            << Operation([] { return result_code(rgb_camera->set_enum("LineTriggerMode", "Off")); }) << -1
            << QStringList{"*** RGB camera is not connected: LineTriggerMode not written ***"};
        QTest::newRow("RGB float write")
            << Operation([] { return result_code(rgb_camera->set_float("AcquisitionLineRate", 4800.0)); }) << -1
            << QStringList{"*** RGB camera is not connected: AcquisitionLineRate not written ***"};
        QTest::newRow("RGB flat-field command")
            << Operation([] { return result_code(rgb_camera->execute(rgb_camera->ffc_cal_prnu, "FFCCalPRNU")); })
            << -1 << QStringList{"*** RGB camera has no command FFCCalPRNU ***"};
        QTest::newRow("RGB parameters") << op([] { rgb_camera->get_camera_parameters(); }) << 0
            << QStringList{"*** RGB camera is not connected: parameters not read ***"};
    }

    void operation_is_refused()
    {
        QFETCH(Operation, operation);
        QFETCH(int, result);
        QFETCH(QStringList, lines);
        // The spy has to exist before the operation runs, or the signal of the requested load
        // would be missed. It must count 1 for the row whose first line starts with ">>> loading"
        // and 0 for the others.
        QSignalSpy finished(camera, &Camera::send_calibration_finished_message);
        StdoutCapture out;
        QCOMPARE(operation(), result);
        QCOMPARE(out.lines(), lines);
        QCOMPARE(camera->acquiring(), false);
        QCOMPARE(camera->last_load_ok, false);
        // The operator still hears how a requested load ended.
        QCOMPARE(finished.count(), lines.first().startsWith(">>> loading") ? 1 : 0);
    }

    void never_up_camera_ends_quietly()
    {
        // The capture surrounds both deletes, because a camera that was brought up prints lines
        // from its destructor, and one that never connected has nothing to close.
        StdoutCapture out;
        delete camera;
        // cleanup() still runs after this test and works on the same globals, so they must not
        // keep pointing at deleted cameras.
        camera = nullptr;
        delete rgb_camera;
        rgb_camera = nullptr;
        QCOMPARE(out.lines(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestCameraNotUp)
#include "tst_camera_not_up.moc"
