// The program's start-up with both cameras present on real UDP: the
// Widget brings the spectral camera up, loads its references, brings the
// RGB camera up and reports both links, in that order, at the first try.

#include "aravis_fixture.h"
#include "loopback_plant.h"
#include "stdout_capture.h"
#include "widget.h"
#include "work_dir.h"

#include "ui_widget.h"

#include <QApplication>
#include <QtTest>

#include <memory>

class TestAravisStartup : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;
    Peer rgb_;

private slots:
    void initTestCase()
    {
        QVERIFY2(responder_.start_force_ip_responder("127.0.0.1"), qPrintable(responder_.failure()));
        QVERIFY2(spectral_.start(spectral_peer()), qPrintable(spectral_.failure()));
        QVERIFY2(rgb_.start(rgb_peer()), qPrintable(rgb_.failure()));
    }

    void both_cameras_come_up_in_order_at_the_first_try()
    {
        WorkDir dir;
        PowerCommandLog power;
        dir.write("parameter", "120.5\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n");
        dir.write("sys_parameter", "7200\n1234\n10800\n");
        // References of the peer's 224 rows.
        dir.write("black", QByteArray(224 * 4096, '\0'));
        dir.write("white", QByteArray(224 * 4096, '\0'));
        point_plant_at_loopback(dir.path().toStdString(), &power);
        point_cameras_at_namespace();
        StdoutCapture out;
        auto widget = std::make_unique<Widget>();
        const QStringList lines = out.lines();
        auto at = [&](const QString& line, int from = 0) { return lines.indexOf(line, from); };
        const int welcome = at(" welcome tq ! ");
        const int ip = at("set ip success", welcome);
        const int spectral = lines.indexOf(QRegularExpression(">>> Successfully connected to .*peer-127\\.0\\.0\\.2"), ip);
        const int references = at(">>> load calibration init success! >>> ", spectral);
        const int connecting = lines.indexOf(QRegularExpression(">>> Connecting to .*peer-127\\.0\\.0\\.3"), references);
        const int rgb = lines.indexOf(QRegularExpression(">>> Successfully connected to .*peer-127\\.0\\.0\\.3"), connecting);
        const int done = at(">>> init camera successfully ", rgb);
        const int hello = at(" hello tq ! ", done);
        QVERIFY2(welcome >= 0 && ip > welcome && spectral > ip && references > spectral && connecting > references &&
                     rgb > connecting && done > rgb && hello > done,
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter("error code").isEmpty(), qPrintable(lines.join('\n')));
        QCOMPARE(widget->ui->lab_spec_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
        QCOMPARE(widget->ui->lab_rgb_isconnect->styleSheet(), QString("QLabel{background-color:rgb(0, 255, 0);}"));
        QCOMPARE(spectral_.get("ExposureTime"), QString("120.5"));
        QCOMPARE(rgb_.get("UserSetSelector"), QString("UserSet3"));
        widget.reset();
    }
};

int main(int argc, char** argv)
{
    enter_private_network({"127.0.0.2", "127.0.0.3"});
    QApplication app(argc, argv);
    TestAravisStartup test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_aravis_startup.moc"
