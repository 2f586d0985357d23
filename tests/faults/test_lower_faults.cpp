// The lower machine goes away or stops reading while sorting: the cameras
// stop, the operator is told, and the lower machine never gets a run with a
// map missing in its middle.
#include "fault_plant.h"

#include "camera/camera.h"
#include "camera/capture_thread.h"
#include "camera/rgb_camera.h"
#include "links/lower_frames.h"
#include "pipeline/send_thread.h"
#include "sim_socket.h"

#include <QTcpSocket>
#include <QTest>

namespace {

const QString lamp_green = "QLabel{background-color:rgb(0, 255, 0);}";
const QString lamp_yellow = "QLabel{background-color: rgb(237, 212, 0);}";
const QString link_down_line = "*** lower machine connect failed! *** ";
const std::vector<QByteArray> start_frames{"sa", "sc", "sv", "st"};

std::vector<QByteArray> slice(const std::vector<QByteArray>& v, size_t from, size_t n)
{
    from = std::min(from, v.size());
    return std::vector<QByteArray>(v.begin() + long(from), v.begin() + long(std::min(v.size(), from + n)));
}

}  // namespace

class TestLowerFaults : public QObject {
    Q_OBJECT
private slots:
    void disconnected_while_sorting_data()
    {
        QTest::addColumn<QStringList>("classifier");
        QTest::newRow("classifier keeping up") << QStringList();
        // Pairs still wait in the rings when the link goes down.
        QTest::newRow("classifier behind") << QStringList{"--delay-ms", "400"};
    }

    void disconnected_while_sorting()
    {
        QFETCH(QStringList, classifier);
        PlantOptions options;
        options.classifier_options = classifier;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();

        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 4; }, 30000));
        QCOMPARE(p.lower->disconnect(), sim_ok);
        const qint64 gone_ms = p.now_ms();
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().contains(link_down_line); }, 30000));
        const qint64 noticed_ms = p.now_ms();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        QVERIFY(!camera->acquiring());
        QVERIFY(!rgb_camera->capture_thread->isRunning());
        // Sorting is not stopped by the link: the operator does that.
        QVERIFY(w.running);
        QVERIFY(w.ui->btn_stop->isEnabled());

        // The lower machine is back at once, while the rings still empty.
        QCOMPARE(p.lower->reconnect(), sim_ok);
        QVERIFY(p.lower->wait_for_connections(2, 10000));
        QVERIFY(QTest::qWaitFor([&] { return p.out.lines().count("new connection to lower machine!") == 2; }, 10000));
        const qint64 back_ms = p.now_ms();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QVERIFY(p.drain());
        const size_t maps_of_first_run = p.emitted_count();

        p.stop_sorting();
        p.start_sorting();
        QVERIFY(w.running);
        QVERIFY(camera->acquiring());
        QVERIFY(p.wait_for_maps(maps_of_first_run + 6));
        p.stop_sorting();
        QVERIFY(p.drain());

        const std::vector<EmittedMap> maps = p.emitted();
        // The first link got a gap-free prefix of the first run.
        const std::vector<size_t> first = FaultPlant::map_hashes(p.received_on(1));
        QVERIFY(first.size() >= 4);
        QCOMPARE(first, FaultPlant::map_hashes(maps, 0, first.size()));
        QCOMPARE(slice(p.commands_on(1), 0, 4), start_frames);
        // Every map that found the link down was reported and dropped; one
        // written just before the close was seen may be lost on the wire.
        const int dropped = int(maps_of_first_run - first.size());
        const int reported = p.out.lines().count(link_down_line);
        QVERIFY2(reported == dropped || reported == dropped - 1,
                 qPrintable(QString("%1 maps dropped, %2 reported").arg(dropped).arg(reported)));

        // The new link: the stop, then a clean run, every one of its maps.
        const std::vector<QByteArray> second = p.commands_on(2);
        QCOMPARE(slice(second, 0, 5), (std::vector<QByteArray>{"sp", "sa", "sc", "sv", "st"}));
        QCOMPARE(FaultPlant::map_hashes(p.received_on(2)), FaultPlant::map_hashes(maps, maps_of_first_run, maps.size()));
        QCOMPARE(std::count(second.begin(), second.end(), QByteArray("sp")), 2L);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures(QString("lower disconnected, ") + QTest::currentDataTag(),
                       {{"maps on the first link", QString::number(first.size())},
                        {"maps dropped", QString::number(dropped)},
                        {"maps on the new link", QString::number(maps.size() - maps_of_first_run)},
                        {"link down noticed after ms", QString::number(noticed_ms - gone_ms)},
                        {"back after ms", QString::number(back_ms - gone_ms)}});
    }

    void stalled_while_sorting()
    {
        PlantOptions options;
        options.lower_receive_buffer_bytes = 4096;
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);

        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        QCOMPARE(p.lower->stall(), sim_ok);
        const qint64 stalled_ms = p.now_ms();
        const qint64 bound = qint64(Widget::lower_pending_maps_limit) * lower_valve_map_frame_size;
        qint64 most_pending = 0;
        QVERIFY(QTest::qWaitFor([&] {
            most_pending = std::max(most_pending, w.lower_socket->bytesToWrite());
            return p.out.lines().contains(link_down_line);
        }, 60000));
        const qint64 cut_ms = p.now_ms();
        QVERIFY(most_pending <= bound);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        QVERIFY(!camera->acquiring());
        QVERIFY(!rgb_camera->capture_thread->isRunning());
        QVERIFY(w.running);

        QCOMPARE(p.lower->resume(), sim_ok);
        QVERIFY(p.drain());
        const size_t maps_of_first_run = p.emitted_count();
        const std::vector<size_t> accepted = FaultPlant::map_hashes(p.received_on(1));
        // Everything up to the cut arrived, nothing after it.
        QVERIFY(accepted.size() >= size_t(Widget::lower_pending_maps_limit));
        QCOMPARE(accepted, FaultPlant::map_hashes(p.emitted(), 0, accepted.size()));
        QCOMPARE(size_t(p.out.lines().count(link_down_line)), maps_of_first_run - accepted.size());

        // The operator's stop and start give the lower machine a new run.
        const size_t frames_before = p.received_on(1).size();
        p.stop_sorting();
        p.start_sorting();
        QVERIFY(p.wait_for_maps(maps_of_first_run + 6));
        p.stop_sorting();
        QVERIFY(p.drain());
        const std::vector<ReceivedFrame> link = p.received_on(1);
        std::vector<QByteArray> after;
        for (size_t i = frames_before; i < link.size(); ++i)
            after.push_back(link[i].command);
        QCOMPARE(slice(after, 0, 5), (std::vector<QByteArray>{"sp", "sa", "sc", "sv", "st"}));
        std::vector<ReceivedFrame> second_run(link.begin() + long(frames_before), link.end());
        const std::vector<EmittedMap> maps = p.emitted();
        QCOMPARE(FaultPlant::map_hashes(second_run), FaultPlant::map_hashes(maps, maps_of_first_run, maps.size()));
        QCOMPARE(p.lower->count(LowerSimEvent::Malformed), 0);

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));

        report_figures("lower stalled",
                       {{"maps accepted before the cut", QString::number(accepted.size())},
                        {"maps dropped after it", QString::number(maps_of_first_run - accepted.size())},
                        {"most bytes pending", QString::number(most_pending)},
                        {"stall to cut ms", QString::number(cut_ms - stalled_ms)},
                        {"maps of the new run", QString::number(maps.size() - maps_of_first_run)}});
    }
};

QTEST_MAIN(TestLowerFaults)
#include "test_lower_faults.moc"
