// The launcher's own parts: its options, what it reads of the monitor's
// lines, the sensor rows it gives the classifier, and its peer processes.

#include "fault_schedule.h"
#include "monitor_lines.h"
#include "peer_process.h"
#include "plant_files.h"
#include "plant_faults.h"
#include "plant_options.h"
#include "settings/plant.h"
#include "plant_peers.h"

#include <QtTest>

#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

// Runs table-driven checks of pure parsing functions, then checks of real child processes, without
// an application object. Each method ending in _data fills rows that the slot of the same name
// without the suffix fetches by column name, so names and types must agree on both sides; the
// vector type is declared to Qt here so that it can be a column. The process cases start ordinary
// system programs and judge them by piped lines, process ids and exit results. Each case owns its
// PeerProcess, so none relies on a process left by another.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Splits at spaces and drops empty pieces, so "" yields no arguments at all, not one empty
// argument. An argument that itself contains a space cannot be written in the table.
std::vector<std::string> words(const QString& text)
{
    std::vector<std::string> out;
    for (const QString& w : text.split(' ', Qt::SkipEmptyParts))
        out.push_back(w.toStdString());
    return out;
}

}  // namespace

class TestPlantParts : public QObject {
    Q_OBJECT
private slots:
    void options_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("stay");
        QTest::addColumn<double>("line_rate");
        QTest::addColumn<int>("problems");
        QTest::addColumn<QString>("classifier");
        // The values of this row return in later rows wherever an option is absent or refused.
        QTest::newRow("defaults") << "" << 30 << false << 4800.0 << 0 << "scene";
        QTest::newRow("a short run at half rate") << "--seconds 5 --line-rate 2400" << 5 << false << 2400.0 << 0 << "scene";
        // Zero sets stay and leaves seconds at its default of 30, not at 0.
        QTest::newRow("zero seconds is staying") << "--seconds 0" << 30 << true << 4800.0 << 0 << "scene";
        QTest::newRow("stay") << "--stay --offscreen" << 30 << true << 4800.0 << 0 << "scene";
        // A refused value is used up with its option: "ten" counts as one problem, not as a
        // second, unknown argument.
        QTest::newRow("not a number") << "--seconds ten" << 30 << false << 4800.0 << 1 << "scene";
        QTest::newRow("negative") << "--seconds -3" << 30 << false << 4800.0 << 1 << "scene";
        QTest::newRow("no belt") << "--line-rate 0" << 30 << false << 4800.0 << 1 << "scene";
        QTest::newRow("missing value") << "--report" << 30 << false << 4800.0 << 1 << "scene";
        // An unknown option does not end the parsing: --seconds 3 after it still takes effect,
        // with one problem counted.
        QTest::newRow("unknown") << "--fast --seconds 3" << 3 << false << 4800.0 << 1 << "scene";
        QTest::newRow("instant classifier") << "--classifier instant" << 30 << false << 4800.0 << 0 << "instant";
        QTest::newRow("unknown classifier") << "--classifier fast" << 30 << false << 4800.0 << 1 << "scene";
        QTest::newRow("the Python kit") << "--classifier python" << 30 << false << 4800.0 << 0 << "python";
        QTest::newRow("a command without one") << "--classifier-command" << 30 << false << 4800.0 << 1 << "scene";
    }
    void options()
    {
        QFETCH(QString, args);
        QFETCH(int, seconds);
        QFETCH(bool, stay);
        QFETCH(double, line_rate);
        QFETCH(int, problems);
        QFETCH(QString, classifier);
        std::vector<std::string> found;
        const PlantOptions o = parse_plant_options(words(args), &found);
        QCOMPARE(o.seconds, seconds);
        QCOMPARE(o.stay, stay);
        QCOMPARE(o.line_rate, line_rate);
        // Only the number of problems is compared, so their wording may change freely.
        QCOMPARE(int(found.size()), problems);
        QCOMPARE(QString::fromStdString(o.classifier), classifier);
    }

    void workbench_options_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("realistic");
        QTest::addColumn<QString>("record");
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("limit_mb");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("problems");
        QTest::newRow("defaults") << "" << false << "" << 1 << 2000 << 120 << 0;
        QTest::newRow("realistic belt, recorded") << "--belt realistic --record rec --record-every 5 --record-limit 300"
                                                  << true << "rec" << 5 << 300 << 120 << 0;
        QTest::newRow("a slow model") << "--classifier-timeout 40" << false << "" << 1 << 2000 << 40 << 0;
        QTest::newRow("unknown belt") << "--belt dusty" << false << "" << 1 << 2000 << 120 << 1;
        QTest::newRow("every 0th") << "--record-every 0" << false << "" << 1 << 2000 << 120 << 1;
        QTest::newRow("no time-out") << "--classifier-timeout 0" << false << "" << 1 << 2000 << 120 << 1;
        QTest::newRow("a limit in words") << "--record-limit lots" << false << "" << 1 << 2000 << 120 << 1;
    }
    void workbench_options()
    {
        QFETCH(QString, args);
        std::vector<std::string> found;
        const PlantOptions o = parse_plant_options(words(args), &found);
        QTEST(o.realistic, "realistic");
        QTEST(QString::fromStdString(o.record), "record");
        QTEST(o.record_every, "every");
        QTEST(int(o.record_limit_mb), "limit_mb");
        QTEST(o.classifier_timeout, "timeout");
        QTEST(int(found.size()), "problems");
    }

    // Each step written "SECONDS NAME ARG;" as the schedule should read it.
    void fault_schedule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("problems");
        QTest::newRow("none") << "" << "" << 0;
        QTest::newRow("one") << "5:lower-gone" << "5 lower-gone ;" << 0;
        QTest::newRow("with an argument") << "2.5:camera-lost=rgb" << "2.5 camera-lost rgb;" << 0;
        QTest::newRow("in the order they fall due")
            << "10:lower-back, 3:lower-gone ,3:camera-lost=spectral" << "3 lower-gone ;3 camera-lost spectral;10 lower-back ;"
            << 0;
        QTest::newRow("at once") << "0:classifier-stopped" << "0 classifier-stopped ;" << 0;
        QTest::newRow("no seconds") << "lower-gone" << "" << 1;
        QTest::newRow("seconds in words") << "five:lower-gone,6:lower-back" << "6 lower-back ;" << 1;
        QTest::newRow("before the start") << "-1:lower-gone" << "" << 1;
        QTest::newRow("not a number at all") << "nan:lower-gone" << "" << 1;
        QTest::newRow("no name") << "4:" << "" << 1;
        QTest::newRow("an empty value") << "4:camera-lost=" << "" << 1;
        QTest::newRow("an empty item") << "1:lower-gone,,2:lower-back" << "1 lower-gone ;2 lower-back ;" << 1;
    }
    void fault_schedule()
    {
        QFETCH(QString, text);
        std::vector<std::string> problems;
        QString steps;
        for (const FaultStep& s : parse_fault_schedule(text.toStdString(), &problems))
            steps += QString("%1 %2 %3;").arg(s.at_seconds).arg(QString::fromStdString(s.name),
                                                                QString::fromStdString(s.argument));
        QTEST(steps, "steps");
        QTEST(int(problems.size()), "problems");
    }

    // The launcher takes only what its fault table can do; --help names each.
    void faults_option_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("problems");
        QTest::newRow("the link faults")
            << "1:lower-gone,2:lower-back,3:lower-late,4:lower-back,5:classifier-stopped,6:classifier-continued,"
               "7:classifier-killed,8:classifier-restarted,9:monitor-gone,10:monitor-back,11:plc-silent,"
               "12:plc-answers,13:plc-lost,14:camera-lost=rgb,15:camera-back=rgb,16:camera-lost=spectral"
            << 16 << 0;
        QTest::newRow("an unknown fault") << "1:lower-on-fire" << 0 << 1;
        QTest::newRow("a camera the machine lacks") << "1:camera-lost=infrared" << 0 << 1;
        QTest::newRow("a camera not named") << "1:camera-lost" << 0 << 1;
        QTest::newRow("an argument where none is taken") << "1:lower-gone=now" << 0 << 1;
    }
    void faults_option()
    {
        QFETCH(QString, text);
        std::vector<std::string> problems;
        const PlantOptions o = parse_plant_options({"--faults", text.toStdString()}, &problems);
        QTEST(int(o.faults.size()), "steps");
        QTEST(int(problems.size()), "problems");
        const std::string help = plant_help();
        for (const FaultStep& s : o.faults)
            QVERIFY2(help.find("\n  " + s.name) != std::string::npos, s.name.c_str());
    }

    void thresholds_option_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("spectral");   // -1: not given
        QTest::addColumn<int>("rgb");
        QTest::addColumn<int>("problems");
        QTest::newRow("not given") << "" << -1 << -1 << 0;
        QTest::newRow("both") << "--thresholds 12,6" << 12 << 6 << 0;
        QTest::newRow("zero") << "--thresholds 0,0" << 0 << 0 << 0;
        QTest::newRow("one only") << "--thresholds 12" << -1 << -1 << 1;
        QTest::newRow("negative") << "--thresholds -1,8" << -1 << -1 << 1;
        QTest::newRow("words") << "--thresholds high,low" << -1 << -1 << 1;
        QTest::newRow("missing") << "--thresholds" << -1 << -1 << 1;
    }
    void thresholds_option()
    {
        QFETCH(QString, args);
        QFETCH(int, spectral);
        QFETCH(int, rgb);
        std::vector<std::string> found;
        const PlantOptions o = parse_plant_options(words(args), &found);
        QCOMPARE(o.thresholds ? o.thresholds->first : -1, spectral);
        QCOMPARE(o.thresholds ? o.thresholds->second : -1, rgb);
        QTEST(int(found.size()), "problems");
    }

    // Lines 11 and 12 change, every other line stays as it was; a file
    // shorter than the program's is first completed with its safe values.
    void thresholds_go_into_the_settings_file()
    {
        QTemporaryDir dir;
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const std::string kept = "55.5\n1\n7\n9\n1\n0,224\n120\n60\n20\n10,20,30\n8\n8\n5\n";
        std::ofstream("parameter") << kept;
        QVERIFY(set_parameter_thresholds(14, 3));
        std::ifstream in("parameter");
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QCOMPARE(after, std::string("55.5\n1\n7\n9\n1\n0,224\n120\n60\n20\n10,20,30\n14\n3\n5\n"));
        std::ofstream("parameter", std::ios::trunc) << "55.5\n";
        QVERIFY(set_parameter_thresholds(2, 4));
        const ParameterRecord r = read_parameter_record();
        QCOMPARE(r.threshold, 2);
        QCOMPARE(r.threshold_rgb, 4);
        QCOMPARE(double(r.explosure), 55.5);
        QDir::setCurrent(before);
    }

    void a_python_without_numpy_is_named_at_once()
    {
        QTemporaryDir dir;
        const QString fake = dir.filePath("python-without-numpy");
        QFile f(fake);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 1\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        std::string why;
        const std::string found = python_with_numpy(fake.toStdString(), &why);
        // The fake is passed over; the PATH's python3 is taken if it has numpy, else both are named.
        if (found.empty())
            QVERIFY(why.find(fake.toStdString()) != std::string::npos && why.find("python3") != std::string::npos);
        else
            QCOMPARE(found, std::string("python3"));
    }

    void monitor_lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("value");   // port, code or lamp seconds
        QTest::newRow("listening") << "12.000100 listening 127.0.0.1:40217" << int(MonitorLine::Listening) << 40217;
        // The code is compared as a character, so '1' stands for 49, not 1. The next row, with 1
        // and 4, shows that it comes from the second number.
        QTest::newRow("started") << "13.5 message 1 1 aa31bb" << int(MonitorLine::Message) << int('1');
        QTest::newRow("going down") << "20.25 message 1 4 aa34bb" << int(MonitorLine::Message) << int('4');
        // The seconds appear twice in the line: as decimal 3600 and as the bytes 10 0e 00 00, low
        // byte first, 0x0e10.
        QTest::newRow("lamp") << "21.0 lamp 1 3600 aa100e0000bb" << int(MonitorLine::Lamp) << 3600;
        // For kinds without a number of their own the 0 is a filler that the test never compares.
        QTest::newRow("connected") << "1.0 connected 1" << int(MonitorLine::Connected) << 0;
        QTest::newRow("our own command") << "2.0 sent 1 31 [1 byte]" << int(MonitorLine::Other) << 0;
        QTest::newRow("control reply") << "2.0 control send 1 ok" << int(MonitorLine::Other) << 0;
        // A listening line without a port must become Other, so that no caller takes it for a
        // usable port.
        QTest::newRow("no port") << "1.0 listening 127.0.0.1" << int(MonitorLine::Other) << 0;
        QTest::newRow("no time stamp") << "message 1 1 aa31bb" << int(MonitorLine::Other) << 0;
    }
    void monitor_lines()
    {
        QFETCH(QString, line);
        QFETCH(int, kind);
        QFETCH(int, value);
        const MonitorLine m = parse_monitor_line(line.toStdString());
        QCOMPARE(int(m.kind), kind);
        if (kind == MonitorLine::Listening)
            QCOMPARE(int(m.port), value);
        if (kind == MonitorLine::Message)
            QCOMPARE(int(m.code), value);
        if (kind == MonitorLine::Lamp)
            QCOMPARE(int(m.lamp_seconds), value);
    }

    void sensor_rows_data()
    {
        QTest::addColumn<std::vector<int>>("mroi");
        QTest::addColumn<std::vector<int>>("valid");
        QTest::addColumn<std::vector<int>>("rows");
        QTest::addColumn<int>("outside");
        QTest::newRow("one region from 0") << std::vector<int>{0, 224} << std::vector<int>{10, 20, 220}
                                           << std::vector<int>{10, 20, 220} << 0;
        // The list holds pairs of first row and count, laid end to end as bands: bands 0 to 99 are
        // rows 0 to 99, and band 100 starts the second region at row 200, so band 149 is row 249.
        QTest::newRow("two regions") << std::vector<int>{0, 100, 200, 50} << std::vector<int>{0, 99, 100, 149}
                                     << std::vector<int>{0, 99, 200, 249} << 0;
        // The pair 0,0 stops the list, so 500,4 adds nothing. The line has four bands; band 4 is
        // outside, is held to the last row, 303, and is counted once.
        QTest::newRow("an empty region ends the line") << std::vector<int>{300, 4, 0, 0, 500, 4}
                                                       << std::vector<int>{3, 4} << std::vector<int>{303, 303} << 1;
        // Band 3 lies within the line, so nothing counts as outside, yet its row, 1079 + 3 = 1082,
        // is held to 1080.
        QTest::newRow("rows past the sensor") << std::vector<int>{1079, 4} << std::vector<int>{0, 3}
                                              << std::vector<int>{1079, 1080} << 0;
        QTest::newRow("bands outside the line") << std::vector<int>{0, 10} << std::vector<int>{-1, 12}
                                                << std::vector<int>{0, 9} << 2;
    }
    void sensor_rows()
    {
        QFETCH(std::vector<int>, mroi);
        QFETCH(std::vector<int>, valid);
        QFETCH(std::vector<int>, rows);
        QFETCH(int, outside);
        // The row lookup returns a row even for a band outside the line, so only the separate
        // count reveals that one was moved.
        QCOMPARE(sensor_rows_of_bands(mroi, valid), rows);
        QCOMPARE(bands_outside_line(mroi, valid), outside);
    }

    void a_peer_answers_line_by_line_in_a_group_of_its_own()
    {
        PeerProcess peer;
        std::string error;
        QVERIFY2(peer.start("cat", "/bin/cat", {}, PeerProcess::Output::piped, &error), error.c_str());
        // The peer leads its own process group, which lets a signal to the group reach its
        // children without touching the test.
        QCOMPARE(::getpgid(peer.pid()), peer.pid());
        // Both lines go out before either is read, so the reader must hand over one line at a time
        // even if they arrive together.
        QVERIFY(peer.send_line("first"));
        QVERIFY(peer.send_line("second"));
        QCOMPARE(peer.read_line(5000).value_or("-"), std::string("first"));
        QCOMPARE(peer.read_line(5000).value_or("-"), std::string("second"));
        // Silence gives no value after the timeout, which keeps it distinct from an empty line.
        QVERIFY(!peer.read_line(50).has_value());
        // cat echoes "quit" and ends at the end of its input.
        QCOMPARE(peer.stop(true, 5000), 0);
    }

    void a_program_that_cannot_run_is_reported()
    {
        PeerProcess peer;
        std::string error;
        // The failure to run the program must come back from start itself, with no pid left
        // behind.
        QVERIFY(!peer.start("ghost", "/nonexistent/peer", {}, PeerProcess::Output::discarded, &error));
        QVERIFY2(QString::fromStdString(error).contains("cannot run /nonexistent/peer"), error.c_str());
        QCOMPARE(peer.pid(), -1);
    }

    void a_peer_deaf_to_quit_and_sigterm_is_killed()
    {
        PeerProcess peer;
        std::string error;
        // "ready" is printed after the trap is set; waiting for it ensures SIGTERM cannot arrive
        // while it would still end the shell. The loop never reads its input, so a quit line goes
        // unheard.
        QVERIFY(peer.start("stubborn", "/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                           PeerProcess::Output::piped, &error));
        QCOMPARE(peer.read_line(5000).value_or("-"), std::string("ready"));
        QElapsedTimer clock;
        clock.start();
        // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
        QCOMPARE(peer.stop(true, 300), 128 + SIGKILL);
        QVERIFY(clock.elapsed() < 10000);
    }

    void a_classifier_command_runs_where_the_launcher_started_and_ends_with_its_children()
    {
        // Two directories, so that the printed working directory can be told from the one holding
        // the pipes and the log.
        QTemporaryDir start, work;
        const std::string w = work.path().toStdString();
        PeerProcess peer;
        std::string error;
        // Prints one line for each check below, in that order. The sleep runs in the background so
        // that $! gives its pid, and wait keeps the shell alive until it is stopped.
        const std::string command =
            "pwd; echo \"$SORTER_PIPE_DIR|$SORTER_PARAMETER|$SORTER_CLASSIFIER_LOG|$SORTER_IMG_FIFO\"; "
            "echo \"$PYTHONPATH\"; sleep 60 & echo $!; wait";
        QVERIFY2(peer.start("classifier", "/usr/bin/env",
                            classifier_command_args(command, start.path().toStdString(), w, w + "/classifier.log"),
                            PeerProcess::Output::piped, &error),
                 error.c_str());
        QCOMPARE(peer.read_line(5000).value_or("-"), start.path().toStdString());
        QCOMPARE(peer.read_line(5000).value_or("-"),
                 w + "|" + w + "/parameter|" + w + "/classifier.log|" + plant.img_fifo);
        QVERIFY(QString::fromStdString(peer.read_line(5000).value_or("-")).endsWith("/python"));
        // The fallback is "0", not "-", because stol throws on text without digits; a timeout then
        // fails the next check instead.
        const pid_t child = pid_t(std::stol(peer.read_line(5000).value_or("0")));
        QVERIFY(child > 0);
        peer.stop(false, 2000);
        // The shell's child went with it: gone, or a zombie until reaped.
        auto ended = [child] {
            // The first three fields are pid, name and state; splitting at spaces works because
            // the name of sleep has none. A vanished file fails the extraction and counts as
            // ended.
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string pid, name, state;
            return !(stat >> pid >> name >> state) || state == "Z";
        };
        // The sleep is a grandchild, which this process cannot wait for directly, so its state is
        // polled until a deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QVERIFY(ended());
    }
};

QTEST_APPLESS_MAIN(TestPlantParts)
#include "test_plant_parts.moc"
