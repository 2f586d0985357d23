// The PLC's serial line goes dead while sorting and comes back: the start
// and stop sequences report each coil they could not write and still do
// everything else; once the line is back the coils are written again.
#include "fault_plant.h"

#include "pipeline/send_thread.h"
#include "settings/plant.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

using Coils = std::vector<std::pair<int, int>>;

// Keeps the writes made while the slave was in normal mode, in the order they arrived. Attempts
// recorded in silent mode are skipped, so an empty result means no coil write got an answer, not
// that nobody tried.
Coils answered_writes(const PlcSlave& plc)
{
    Coils writes;
    for (const PlcSlave::CoilWrite& write : plc.writes())
        if (write.mode == PlcSlave::Mode::normal)
            writes.emplace_back(write.coil, write.value);
    return writes;
}

// Kept short because every coil of a sequence waits for its answer in turn: with five coils a
// silent stop costs at least about 5 x 50 = 250 ms.
constexpr int unanswered_timeout_ms = 50;

// Pairs of coil and value in the order they must be written. The lists are compared whole, so a
// missing, extra or swapped write fails. Coil 2048 gets 0 in both sequences; the other four go to
// 1 on start and 0 on stop.
const Coils auto_start{{2048, 0}, {2600, 1}, {2602, 1}, {2598, 1}, {2599, 1}};
const Coils auto_stop{{2048, 0}, {2600, 0}, {2602, 0}, {2598, 0}, {2599, 0}};

}  // namespace

class TestPlcUnplugged : public QObject {
    Q_OBJECT
private slots:
    void unplugged_while_sorting_and_back()
    {
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QCOMPARE(answered_writes(p.plc), auto_start);
        QVERIFY(p.wait_for_maps(4));

        // Nothing answers now: each try waits out a short time-out.
        plant.plc_response_timeout_ms = unanswered_timeout_ms;
        p.plc.set_mode(PlcSlave::Mode::silent);
        // Cleared after the switch to silent, so the record no longer holds the first start and
        // begins with the outage.
        p.plc.clear_writes();
        QElapsedTimer clock;
        clock.start();
        p.stop_sorting();
        const qint64 silent_stop_ms = clock.elapsed();
        // One failure per coil, and the rest of the stop happened.
        QCOMPARE(p.coil_failures(), int(auto_stop.size()));
        QVERIFY(!w.running);
        QCOMPARE(w.ui->lab_info->text(), QString("停止"));
        QVERIFY(w.ui->btn_start->isEnabled());
        QVERIFY(!w.ui->btn_stop->isEnabled());
        QVERIFY(w.ui->btn_open_conveyor->isEnabled());
        QVERIFY(!w.ui->btn_close_lamp->isEnabled());
        // The frames must have left the send queue before the commands on the link are counted.
        QVERIFY(p.drain());
        const std::vector<QByteArray> after_stop = p.commands_on(1);
        // One stop so far, hence one "sp", even though the coil writes of that stop failed.
        QCOMPARE(std::count(after_stop.begin(), after_stop.end(), QByteArray("sp")), 1L);
        const QString booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(booked.isEmpty(), qPrintable(booked));
        // These two marks split the runs later. The second one counts commands, not maps, and
        // serves as an index into the command list at the end.
        const size_t maps_of_first_run = p.emitted_count();
        const size_t frames_of_first_run = after_stop.size();

        clock.restart();
        p.start_sorting();
        const qint64 silent_start_ms = clock.elapsed();
        // The failure count runs on over the whole test: 5 from the stop and 5 from the start make
        // 10.
        QCOMPARE(p.coil_failures(), int(auto_stop.size() + auto_start.size()));
        QVERIFY(w.running);
        QCOMPARE(w.ui->lab_info->text(), QString("开始"));
        QVERIFY(!w.ui->btn_open_conveyor->isEnabled());
        QVERIFY(w.ui->btn_close_lamp->isEnabled());
        QVERIFY(p.wait_for_maps(maps_of_first_run + 4));
        QVERIFY(answered_writes(p.plc).empty());

        // Plugged back in.
        p.plc.set_mode(PlcSlave::Mode::normal);
        // A default-built endpoint set supplies the normal time-out again.
        plant.plc_response_timeout_ms = PlantEndpoints().plc_response_timeout_ms;
        clock.restart();
        p.stop_sorting();
        const qint64 normal_stop_ms = clock.elapsed();
        // The writes were not cleared since the outage began; the silent ones are filtered out, so
        // just the five of this stop remain.
        QCOMPARE(answered_writes(p.plc), auto_stop);
        // Still 10: the stop on the live line added no failure.
        QCOMPARE(p.coil_failures(), int(auto_stop.size() + auto_start.size()));
        QVERIFY(!w.running);
        QVERIFY(p.drain());

        // Both runs reached the lower machine whole, each opened by its start.
        const std::vector<EmittedMap> maps = p.emitted();
        const std::vector<ReceivedFrame> link = p.received_on(1);
        QCOMPARE(FaultPlant::map_hashes(link), FaultPlant::map_hashes(maps, 0, maps.size()));
        const std::vector<QByteArray> commands = p.commands_on(1);
        // The first run's commands are skipped, so these four are what the second start sent
        // first, and their order counts.
        QCOMPARE(std::vector<QByteArray>(commands.begin() + long(frames_of_first_run),
                                         commands.begin() + long(frames_of_first_run) + 4),
                 (std::vector<QByteArray>{"sa", "sc", "sv", "st"}));
        QCOMPARE(std::count(commands.begin(), commands.end(), QByteArray("sp")), 2L);
        const QString logged = p.check_maps_against_logs();
        QVERIFY2(logged.isEmpty(), qPrintable(logged));

        QCOMPARE(p.changed_files(), QStringList{"sys_parameter"});
        const QString final_booked = check_counters_booked(plant_sys_parameter, p.app.dir.read("sys_parameter"));
        QVERIFY2(final_booked.isEmpty(), qPrintable(final_booked));

        report_figures("PLC unplugged",
                       {{"coil failures", QString::number(p.coil_failures())},
                        {"stop unplugged ms", QString::number(silent_stop_ms)},
                        {"start unplugged ms", QString::number(silent_start_ms)},
                        {"stop plugged back ms", QString::number(normal_stop_ms)},
                        {"maps received", QString::number(FaultPlant::map_hashes(link).size())}});
    }
};

QTEST_MAIN(TestPlcUnplugged)
#include "test_plc_unplugged.moc"
