// The launcher's camera faults: each name with its argument becomes the
// change of the simulated camera's fault plan it stands for, on that camera
// alone; what the arguments may be.

#include "fault_schedule.h"
#include "plant_faults.h"
#include "plant_options.h"
#include "plant_peers.h"

#include <PvSim.h>

#include <QTemporaryDir>
#include <QtTest>

namespace {

// The plan's trigger and transport faults, written "field=value" where set.
QString plan(const pvsim::Faults& f)
{
    QStringList out;
    auto put = [&](const char* name, long long v) {
        if (v != 0)
            out << QString("%1=%2").arg(name).arg(v);
    };
    put("missed_pulses_next", f.missed_pulses_next);
    put("missed_pulse_every", f.missed_pulse_every);
    put("doubled_pulses_next", f.doubled_pulses_next);
    put("doubled_pulse_every", f.doubled_pulse_every);
    put("duplicate_next", f.duplicate_next);
    put("swap_next", f.swap_next);
    put("transport_lost_next", f.transport_lost_next);
    if (f.restart_block_id)
        out << QString("restart_block_id=%1").arg(*f.restart_block_id);
    put("short_block_ids", f.short_block_ids);
    return out.join(' ');
}

}  // namespace

class TestPlantCameraFaults : public QObject {
    Q_OBJECT

private slots:
    void init() { pvsim::reset(); }

    void each_fault_changes_its_cameras_plan_data()
    {
        QTest::addColumn<QString>("steps");   // typed one after another
        QTest::addColumn<QString>("rgb");
        QTest::addColumn<QString>("spectral");
        QTest::newRow("rgb misses pulses") << "rgb-miss=1024" << "missed_pulses_next=1024" << "";
        QTest::newRow("spectral misses pulses") << "spectral-miss=256" << "" << "missed_pulses_next=256";
        QTest::newRow("misses add up") << "rgb-miss=5 rgb-miss=7" << "missed_pulses_next=12" << "";
        QTest::newRow("one in N missed") << "rgb-miss-every=1000" << "missed_pulse_every=1000" << "";
        QTest::newRow("one in N missed, ended")
            << "spectral-miss-every=100 spectral-miss-every=0" << "" << "";
        QTest::newRow("doubled") << "spectral-double=3" << "" << "doubled_pulses_next=3";
        QTest::newRow("one in N doubled") << "rgb-double-every=500" << "doubled_pulse_every=500" << "";
        QTest::newRow("duplicated") << "rgb-duplicate" << "duplicate_next=1" << "";
        QTest::newRow("swapped") << "spectral-swap" << "" << "swap_next=1";
        QTest::newRow("lost in transport") << "rgb-transport-loss=2" << "transport_lost_next=2" << "";
        QTest::newRow("restarted") << "spectral-restart=1" << "" << "restart_block_id=1";
        QTest::newRow("16-bit IDs near the wrap")
            << "short-block-ids rgb-restart=65530" << "restart_block_id=65530 short_block_ids=1" << "short_block_ids=1";
    }

    void each_fault_changes_its_cameras_plan()
    {
        QFETCH(QString, steps);
        QTemporaryDir dir;
        PlantPeers peers(dir.path().toStdString());
        FaultContext context{peers, {}};
        for (const QString& text : steps.split(' ')) {
            const FaultStep step = parse_fault_command(text.toStdString());
            QVERIFY2(fault_step_problem(step).empty(), qPrintable(text));
            std::string error;
            QVERIFY2(find_plant_fault(step.name)->act(step.argument, context, &error), error.c_str());
        }
        QTEST(plan(pvsim::faults(pvsim::rgb_mac)), "rgb");
        QTEST(plan(pvsim::faults(pvsim::spectral_mac)), "spectral");
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a count") << "rgb-miss=4096" << true;
        QTest::newRow("no pulses") << "rgb-miss=0" << false;
        QTest::newRow("a count not given") << "spectral-miss" << false;
        QTest::newRow("not a number") << "spectral-transport-loss=two" << false;
        QTest::newRow("negative") << "rgb-double=-1" << false;
        QTest::newRow("an end of one in N") << "rgb-miss-every=0" << true;
        QTest::newRow("an argument where none is taken") << "rgb-swap=2" << false;
        QTest::newRow("block ID 0") << "rgb-restart=0" << false;
        QTest::newRow("block ID past 64 bits") << "rgb-restart=18446744073709551616" << false;
        QTest::newRow("a camera the machine lacks") << "infrared-miss=1" << false;
        QTest::newRow("short IDs at the start") << "short-block-ids" << true;
    }

    void arguments()
    {
        QFETCH(QString, text);
        QFETCH(bool, taken);
        std::vector<std::string> problems;
        const PlantOptions o = parse_plant_options({"--faults", "0:" + text.toStdString()}, &problems);
        QCOMPARE(int(o.faults.size()), taken ? 1 : 0);
        QCOMPARE(int(problems.size()), taken ? 0 : 1);
    }

    // --help names every camera fault with its argument.
    void help_names_them()
    {
        const std::string help = plant_help();
        for (const char* camera : {"rgb", "spectral"})
            for (const char* fault : {"-miss=N", "-miss-every=N", "-double=N", "-double-every=N", "-duplicate\n",
                                      "-swap\n", "-transport-loss=N", "-restart=ID"})
                QVERIFY2(help.find(std::string("\n  ") + camera + fault) != std::string::npos, fault);
        QVERIFY(help.find("\n  short-block-ids\n") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestPlantCameraFaults)
#include "test_plant_camera_faults.moc"
