// The lower machine goes away or stops reading while sorting: the cameras
// stop, the operator is told, and the lower machine never gets a run with a
// map missing in its middle. One that reads on through a held GUI thread
// loses nothing.
#include "fault_plant.h"

#include "camera/camera.h"
#include "camera/capture_thread.h"
#include "camera/rgb_camera.h"
#include "links/lower_frames.h"
#include "pipeline/send_thread.h"
#include "plant.h"
#include "sim_socket.h"

#include <QElapsedTimer>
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
        // Its maps are still dropped, so the lamp does not turn green.
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        QVERIFY(p.drain());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        const size_t maps_of_first_run = p.emitted_count();

        p.stop_sorting();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        p.start_sorting();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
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
        qint64 most_pending = 0;
        QVERIFY(QTest::qWaitFor([&] {
            most_pending = std::max(most_pending, w.lower_socket->bytesToWrite());
            return p.out.lines().contains(link_down_line);
        }, 60000));
        const qint64 cut_ms = p.now_ms();
        // The link counts as gone after 10 s without a byte taken, not before.
        QVERIFY2(cut_ms - stalled_ms >= 10000, qPrintable(QString("cut %1 ms after the stall").arg(cut_ms - stalled_ms)));
        QCOMPARE(count_starting(p.out.lines(), "*** lower machine has taken nothing for "), 1);
        QVERIFY(most_pending <= qint64(64) << 20);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        QVERIFY(!camera->acquiring());
        QVERIFY(!rgb_camera->capture_thread->isRunning());
        QVERIFY(w.running);

        QCOMPARE(p.lower->resume(), sim_ok);
        QVERIFY(p.drain());
        // Maps flow again but the run stays cut: still yellow.
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        const size_t maps_of_first_run = p.emitted_count();
        const std::vector<size_t> accepted = FaultPlant::map_hashes(p.received_on(1));
        // Everything up to the cut arrived, nothing after it; every map that
        // came well inside the stall time was among them.
        size_t inside_stall_time = 0;
        for (const EmittedMap& map : p.emitted())
            inside_stall_time += map.ms < stalled_ms + 9000 ? 1 : 0;
        QVERIFY2(accepted.size() >= inside_stall_time,
                 qPrintable(QString("%1 maps accepted, %2 came within 9 s of the stall").arg(accepted.size()).arg(inside_stall_time)));
        QCOMPARE(accepted, FaultPlant::map_hashes(p.emitted(), 0, accepted.size()));
        QCOMPARE(size_t(p.out.lines().count(link_down_line)), maps_of_first_run - accepted.size());

        // The operator's stop and start give the lower machine a new run.
        const size_t frames_before = p.received_on(1).size();
        p.stop_sorting();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_yellow);
        p.start_sorting();
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        QVERIFY(p.wait_for_maps(maps_of_first_run + 6));
        p.stop_sorting();
        QVERIFY(p.drain());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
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

    // A lower machine with a small receive window that reads far faster than
    // maps come, while "连续测试" holds the GUI thread for 1.5 s mid-run: the
    // maps that queued meanwhile all go out, in order, and the link stays up.
    void a_held_gui_thread_is_no_stall()
    {
        PlantOptions options;
        options.lower_receive_buffer_bytes = 4096;
        const double maps_per_second = fault_line_rate / 1024.0;
        options.lower_read_bytes_per_second = int64_t(17 * maps_per_second * 32776);
        FaultPlant p(options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        w.lower_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 16384);

        p.start_sorting();
        QVERIFY(QTest::qWaitFor([&] { return p.lower->count(LowerSimEvent::Frame) >= 4 + 3; }, 30000));
        const size_t before_hold = p.emitted_count();
        // Long enough for several maps to queue behind the held thread.
        plant.valve_repeat_step_ms = 15;
        QElapsedTimer held;
        held.start();
        w.ui->btn_send_single_long->click();
        const qint64 held_ms = held.elapsed();
        const qint64 woke_ms = p.now_ms();
        const size_t queued = p.emitted_count() - before_hold;
        QVERIFY(p.wait_for_maps(p.emitted_count() + 6));
        QVERIFY(camera->acquiring());
        QVERIFY(rgb_camera->capture_thread->isRunning());
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        p.stop_sorting();
        QVERIFY(p.drain());

        QCOMPARE(p.out.lines().count(link_down_line), 0);
        QCOMPARE(count_starting(p.out.lines(), "*** lower machine"), 0);
        QCOMPARE(w.ui->lab_lowermachine_isconnect->styleSheet(), lamp_green);
        const std::vector<EmittedMap> maps = p.emitted();
        const std::vector<ReceivedFrame> link = p.received_on(1);
        QCOMPARE(FaultPlant::map_hashes(link), FaultPlant::map_hashes(maps, 0, maps.size()));
        std::vector<QByteArray> commands = p.commands_on(1);
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("te")), 100L);
        QCOMPARE(p.lower->count(LowerSimEvent::Malformed), 0);
        QCOMPARE(p.lower->count(LowerSimEvent::Disconnected), 0);
        // The last map that queued during the hold, as the lower machine saw it.
        qint64 caught_up_ms = -1;
        size_t seen = 0;
        for (const ReceivedFrame& frame : link)
            if (frame.command == "da" && ++seen == before_hold + queued)
                caught_up_ms = frame.ms - woke_ms;

        report_figures("GUI thread held",
                       {{"held ms", QString::number(held_ms)},
                        {"maps queued while held", QString::number(queued)},
                        {"lower machine caught up after ms", QString::number(caught_up_ms)},
                        {"maps in all", QString::number(maps.size())}});
    }
};

QTEST_MAIN(TestLowerFaults)
#include "test_lower_faults.moc"
