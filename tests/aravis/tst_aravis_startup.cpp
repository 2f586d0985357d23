// The program's start-up with both cameras present on real UDP: the
// Widget brings the spectral camera up, loads its references, brings the
// RGB camera up and reports both links, in that order, at the first try.
// Then the reference buttons, which run the cameras free and write their
// calibration features.

#include "aravis_fixture.h"
#include "loopback_plant.h"
#include "stdout_capture.h"
#include "widget.h"
#include "work_dir.h"

#include "ui_widget.h"

#include <QApplication>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

// FORCEIP of the RGB camera's MAC to 127.0.0.3.
const char* const rgb_force_ip_to_3 = "^datagram 42 01 00 04 00 38 .. .. 00 00 00 26 ac a1 00 9d( 00){12} 7f 00 00 03 ";

}  // namespace

class TestAravisStartup : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;
    Peer rgb_;
    std::unique_ptr<WorkDir> dir_;
    PowerCommandLog power_;
    std::unique_ptr<Widget> widget_;

private slots:
    void initTestCase()
    {
        const QString peers = start_peers(responder_, spectral_, &rgb_);
        QVERIFY2(peers.isEmpty(), qPrintable(peers));
    }

    void both_cameras_come_up_in_order_at_the_first_try()
    {
        // Held in a member, not a local, because the black reference test later reads from this
        // directory the file that the button writes.
        dir_ = std::make_unique<WorkDir>();
        WorkDir& dir = *dir_;
        dir.write("parameter", "120.5\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n");
        dir.write("sys_parameter", "7200\n1234\n10800\n");
        // References of the peer's 224 rows.
        dir.write("black", QByteArray(224 * 4096, '\0'));
        // One reference is 224 rows of 1024 floats at 4 bytes each, so 224 * 4096 = 917504 bytes.
        dir.write("white", QByteArray(224 * 4096, '\0'));
        point_plant_at_loopback(dir.path().toStdString(), &power_);
        point_cameras_at_namespace();
        // Capture begins before the Widget is built, as the lines checked below are printed during
        // its construction. They are read as soon as the constructor returns, with no wait, so the
        // whole bring-up has to finish inside it.
        StdoutCapture out;
        widget_ = std::make_unique<Widget>();
        Widget* widget = widget_.get();
        const QStringList lines = out.lines();
        // Each search starts at the previous hit, so a line printed too early is not found. A
        // missing line gives -1.
        auto at = [&](const QString& line, int from = 0) { return lines.indexOf(line, from); };
        const int welcome = at(" welcome tq ! ");
        const int ip = at("set ip success", welcome);
        const int spectral = lines.indexOf(QRegularExpression(">>> Successfully connected to .*peer-127\\.0\\.0\\.2"), ip);
        const int references = at(">>> load calibration init success! >>> ", spectral);
        const int connecting = lines.indexOf(QRegularExpression(">>> Connecting to .*peer-127\\.0\\.0\\.3"), references);
        const int rgb = lines.indexOf(QRegularExpression(">>> Successfully connected to .*peer-127\\.0\\.0\\.3"), connecting);
        const int done = at(">>> init camera successfully ", rgb);
        const int hello = at(" hello tq ! ", done);
        // The strict comparisons also catch missing lines: once an index is 0 or more, a later -1
        // cannot exceed it. This matters because Qt counts a negative start from the end of the
        // list, so a search after a miss still runs.
        QVERIFY2(welcome >= 0 && ip > welcome && spectral > ip && references > spectral && connecting > references &&
                     rgb > connecting && done > rgb && hello > done,
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter("error code").isEmpty(), qPrintable(lines.join('\n')));
        QCOMPARE(widget->ui->lab_spec_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
        QCOMPARE(widget->ui->lab_rgb_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
        // The exposure is the first line of the parameter file written above, read back from the
        // peer and not from the Widget.
        QCOMPARE(spectral_.get("ExposureTime"), QString("120.5"));
        QCOMPARE(rgb_.get("UserSetSelector"), QString("UserSet3"));
    }

    void the_black_reference_is_the_mean_of_35_free_running_lines()
    {
        QVERIFY(widget_);
        StdoutCapture out;
        QTest::mouseClick(widget_->ui->btn_black, Qt::LeftButton);
        QVERIFY(wait_until([&] { return out.lines().contains(">>> black frame acquisition OK! >>>"); }));
        QCOMPARE(spectral_.get("TriggerMode"), QString("Off"));
        QCOMPARE(spectral_.get("AcquisitionFramePeriod"), QString("10000"));   // 100 lines a second
        const QByteArray file = dir_->read("black");
        // The size is checked before the cast below, since the last index read, 224 * 1024 - 1, is
        // the final float of a full file.
        QCOMPARE(file.size(), 224 * 4096);
        const auto* black = reinterpret_cast<const float*>(file.constData());
        // Lines k0 .. k0 + 34 of the peer's pattern, averaged.
        const int k0 = int(std::lround(black[0] - 17.0f));
        // The first pixel averages k0 + 0 to k0 + 34, which is k0 + 17, so subtracting 17 gives
        // the first line number. Index 100 * 1024 + 500 is row 100, column 500: its samples start
        // at 300 + 500 + k0 and their mean is 817 + k0. The mask is applied to each sample before
        // summing, because a value may wrap at 4096 part of the way through the 35 lines.
        for (const int at : {0, 1, 1023, 1024, 100 * 1024 + 500, 224 * 1024 - 1}) {
            const int row = at / 1024, column = at % 1024;
            double sum = 0;
            for (int j = 0; j < 35; ++j)
                sum += (row * 3 + column + k0 + j) & 0xfff;
            // The expected mean is rounded to float first, as the file holds floats.
            QCOMPARE(double(black[at]), double(float(sum / 35)));
        }
    }

    void the_rgb_flat_field_buttons_reach_the_camera()
    {
        // The first calibration waits the camera's real time for it; the
        // second only a moment.
        QCOMPARE(widget_->flat_field_wait_ms, 6000);
        QElapsedTimer calibrating;
        calibrating.start();
        QTest::mouseClick(widget_->ui->btn_rgb_black, Qt::LeftButton);
        QVERIFY2(calibrating.elapsed() >= 6000, qPrintable(QString::number(calibrating.elapsed())));
        QCOMPARE(rgb_.get("FFCCalFPN"), QString("1"));
        QCOMPARE(rgb_.get("LineTriggerMode"), QString("Off"));
        QCOMPARE(rgb_.get("AcquisitionLineRate"), QString("4800"));
        widget_->flat_field_wait_ms = 50;
        QTest::mouseClick(widget_->ui->btn_rgb_white, Qt::LeftButton);
        QCOMPARE(rgb_.get("FFCCalPRNU"), QString("1"));
        QCOMPARE(rgb_.get("FFCUserSetSave"), QString("1"));
        QCOMPARE(rgb_.get("UserSetSave"), QString("1"));
        QCOMPARE(rgb_.get("LineTriggerMode"), QString("On"));
        QCOMPARE(rgb_.get("LineTriggerSource"), QString("Line2"));
        QCOMPARE(rgb_.get("UserSetSelector"), QString("UserSet3"));
    }

    void a_camera_back_at_its_own_address_is_forced_and_brought_up_again()
    {
        QVERIFY(widget_);
        const QString green = "QLabel{background-color:rgb(0, 255, 0);}";
        StdoutCapture out;
        rgb_.kill();
        QTRY_COMPARE_WITH_TIMEOUT(widget_->ui->lab_rgb_isconnect->styleSheet(),
                                  QString("QLabel{background-color: rgb(237, 212, 0);}"), 30000);
        QCOMPARE(out.lines().filter("*** the RGB camera is lost: its lamp is yellow ***").size(), 1);
        // Power-cycled, it comes back at the address it has stored.
        const int forced_before = responder_.output().filter(QRegularExpression(rgb_force_ip_to_3)).size();
        PeerCamera returned = rgb_peer();
        returned.address = "127.0.0.4";
        QVERIFY2(rgb_.start(returned), qPrintable(rgb_.failure()));
        QTRY_COMPARE_WITH_TIMEOUT(widget_->ui->lab_rgb_isconnect->styleSheet(), green, 30000);
        QCOMPARE(out.lines().filter(">>> the RGB camera is up again >>>").size(), 1);
        // Forced to the configured address again, as the peer's responder heard.
        QCOMPARE(responder_.output().filter(QRegularExpression(rgb_force_ip_to_3)).size(), forced_before + 1);
        QCOMPARE(rgb_.get("LineTriggerSource"), QString("Line2"));
        QCOMPARE(widget_->ui->lab_spec_isconnect->styleSheet(), green);
    }

    void cleanupTestCase()
    {
        // The Widget goes first, while its working directory still exists.
        widget_.reset();
        dir_.reset();
    }
};

int main(int argc, char** argv)
{
    enter_private_network({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    QApplication app(argc, argv);
    TestAravisStartup test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_aravis_startup.moc"
