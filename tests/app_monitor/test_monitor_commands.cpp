// Commands from the monitor and the system's answers, over real loopback TCP.
#include "monitor_fixture.h"

#include <QTest>

#include <algorithm>

#include <chrono>
#include <thread>

static const QString receive_line = "receive message from tellomir";
// The words printed for commands '1' to '4', in that order. Lines are compared whole, so "send
// lamp" does not count as an echo.
static const QStringList echoes{"start", "stop", "lamp", "poweroff"};
static constexpr int wait_ms = 10000;

// Keeps order and repeats, so a command carried out twice shows up twice.
static QStringList echoes_in(const QStringList& lines)
{
    QStringList found;
    for (const QString& line : lines)
        if (echoes.contains(line))
            found << line;
    return found;
}

// A connected Widget with the start-up notice already seen by the monitor.
struct LinkedWidget {
    explicit LinkedWidget(const QByteArray& sys_parameter = default_sys_parameter_file) : f(sys_parameter) {}

    // The monitor has to be running before the Widget is built, because the Widget connects during
    // its construction. Returns false when the monitor does not start, no link comes about or the
    // start-up notice stays away; w may then still be null.
    bool make()
    {
        if (!f.start_monitor())
            return false;
        w = &f.make();
        return w->monitor_socket && f.sim->wait_for(MonitorSimEvent::Message, 1, wait_ms);
    }

    // Asks for the lamp time and waits for the answer: everything the system
    // did about earlier commands has reached the monitor and the console by then.
    bool sentinel()
    {
        // Taken before the command goes out, since the simulator's count could otherwise already
        // include the new answer.
        const int answers = f.sim->count(MonitorSimEvent::LampTime);
        if (f.sim->send_command('3') != sim_ok)
            return false;
        // Reading this after the send is early enough: the Widget prints from this thread's event
        // loop, which gets its turn only in the wait below.
        const int printed = out.lines().count("send lamp");
        return QTest::qWaitFor([&] {
            // Console and monitor are separate paths, so both must show the new answer before a
            // test may compare either of them.
            return out.lines().count("send lamp") > printed && f.sim->count(MonitorSimEvent::LampTime) > answers;
        }, wait_ms);
    }

    MonitorFixture f;
    StdoutCapture out;
    // Borrowed from the fixture, which owns the Widget; null until make() has started the monitor.
    Widget* w = nullptr;
};

// Puts the recording shell runner back however the test ends.
struct RunnerSwap {
    // Copied when the object is created, so a RunnerSwap must exist before the test installs its
    // own runner.
    std::function<int(const std::string&)> saved = plant.run_shell_command;
    ~RunnerSwap() { plant.run_shell_command = saved; }
};

class TestMonitorCommands : public QObject {
    Q_OBJECT
private slots:
    // Each row asks for the state the system is already in: start while running, stop while
    // stopped.
    void command_ignored_in_its_state_data()
    {
        QTest::addColumn<char>("command");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("echo");
        QTest::newRow("'1' while running") << '1' << true << "start";
        QTest::newRow("'2' while stopped") << '2' << false << "stop";
    }
    void command_ignored_in_its_state()
    {
        QFETCH(char, command);
        QFETCH(bool, running);
        QFETCH(QString, echo);
        LinkedWidget l;
        QVERIFY(l.make());
        // Set directly, so no start or stop notice gets into the messages compared below.
        l.w->running = running;
        l.out.clear();

        QCOMPARE(l.f.sim->send_command(command), sim_ok);
        QTRY_VERIFY_WITH_TIMEOUT(l.out.lines().contains(echo), wait_ms);
        QVERIFY(l.sentinel());

        // The ignored command is still read and echoed. The second receive_line and the two lamp
        // lines belong to the sentinel, so nothing else was printed in between.
        QCOMPARE(l.out.lines(), (QStringList{receive_line, echo, receive_line, "lamp", "send lamp"}));
        QCOMPARE(l.w->ui->tabWidget->currentIndex(), 0);
        QCOMPARE(l.w->running, running);
        // "6" is the start-up notice and the lamp time is the sentinel's answer; the ignored
        // command itself sends the monitor nothing.
        QCOMPARE(codes_of(l.f.sim->messages()), (QStringList{"6", "lamp 7200"}));
        QVERIFY(l.f.app.power.commands().empty());
    }

    // 20 MiB of stops, then a lamp request: what waits stays at one command
    // of a kind, the request is answered, and the stops cost no more than one.
    void a_command_behind_a_flood_is_answered()
    {
        LinkedWidget l;
        QVERIFY(l.make());
        l.out.clear();
        // Sent from a thread of its own: the monitor writes while we read.
        int sent = -1;
        std::thread flood([&] {
            sent = l.f.sim->flood(QByteArray(64 << 10, '2'), 320, 120000);
            if (sent == sim_ok)
                sent = l.f.sim->send_command('3', 60000);
        });
        int most_waiting = 0;
        const bool answered = QTest::qWaitFor([&] {
            most_waiting = std::max(most_waiting, l.w->monitor_commands_waiting());
            return l.f.sim->count(MonitorSimEvent::LampTime) == 1;
        }, 120000);
        flood.join();
        QCOMPARE(sent, sim_ok);
        QVERIFY(answered);
        QVERIFY2(most_waiting <= 4, qPrintable(QString::number(most_waiting)));
        QVERIFY(l.w->monitor_socket->readBufferSize() > 0);
        QVERIFY(l.sentinel());
        QCOMPARE(l.f.sim->count(MonitorSimEvent::LampTime), 2);
        // Every stop read came to nothing: sorting was not running.
        QVERIFY(!l.w->running);
        QCOMPARE(l.out.lines().count("lamp"), 2);
        QVERIFY(l.f.app.power.commands().empty());
    }

    // Only the first byte of a read counts as a command: of "1234" the start is carried out, and
    // stop, lamp and power-off are dropped.
    void four_commands_in_one_read_start_only()
    {
        LinkedWidget l;
        QVERIFY(l.make());
        l.out.clear();

        QCOMPARE(l.f.sim->send("1234"), sim_ok);
        QTRY_VERIFY_WITH_TIMEOUT(l.out.lines().contains("start"), wait_ms);
        QCOMPARE(l.w->ui->tabWidget->currentIndex(), 1);
        QVERIFY(l.sentinel());

        const QStringList lines = l.out.lines();
        // One read for the four bytes, one for the sentinel.
        QCOMPARE(lines.count(receive_line), 2);
        QCOMPARE(echoes_in(lines), (QStringList{"start", "lamp"}));
        QCOMPARE(lines.count("send lamp"), 1);
        // The one "lamp" has to come after the last read, which makes it the sentinel's and not
        // the '3' from the batch.
        QVERIFY(lines.indexOf("lamp") > lines.lastIndexOf(receive_line));
        QVERIFY(l.f.app.power.commands().empty());
        QStringList codes = codes_of(l.f.sim->messages());
        // "2" and "4" are the notices that a stop and a power-off would have sent.
        QCOMPARE(codes.count("2"), 0);
        QCOMPARE(codes.count("4"), 0);
        QCOMPARE(l.f.sim->count(MonitorSimEvent::LampTime), 1);
    }

    void framed_command_does_nothing()
    {
        LinkedWidget l;
        QVERIFY(l.make());
        l.out.clear();

        QCOMPARE(l.f.sim->send(QByteArray::fromHex("aa31bb")), sim_ok);
        QTRY_VERIFY_WITH_TIMEOUT(l.out.lines().contains(receive_line), wait_ms);
        QVERIFY(l.sentinel());

        const QString refused = "*** monitor bytes ignored, not all commands ('1' to '4'): aa 31 bb (3 bytes) ***";
        QCOMPARE(l.out.lines(), (QStringList{receive_line, refused, receive_line, "lamp", "send lamp"}));
        QCOMPARE(l.w->ui->tabWidget->currentIndex(), 0);
        QVERIFY(!l.w->running);
        QCOMPARE(codes_of(l.f.sim->messages()), (QStringList{"6", "lamp 7200"}));
    }

    // Garbage whose reads of four would begin with '4', '1' or '2' (the
    // first byte is '4'): ignored whole, and the next command still counts.
    void garbage_holding_commands_does_nothing_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<char>("first");
        QTest::newRow("poweroff at the front") << false << '4';
        QTest::newRow("start at the front") << false << '1';
        QTest::newRow("stop at the front, running") << true << '2';
    }
    void garbage_holding_commands_does_nothing()
    {
        QFETCH(bool, running);
        QFETCH(char, first);
        LinkedWidget l;
        QVERIFY(l.make());
        l.w->running = running;
        l.out.clear();

        QByteArray garbage(4000, '\0');
        uint32_t x = 12345;
        for (char& c : garbage) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 16);
        }
        garbage[0] = first;
        for (int at = 4; at < garbage.size(); at += 64)
            garbage[at] = '4';
        QCOMPARE(l.f.sim->send(garbage), sim_ok);
        QTRY_VERIFY_WITH_TIMEOUT(l.out.lines().filter("*** monitor bytes ignored").size() > 0, wait_ms);
        QVERIFY(l.sentinel());

        QCOMPARE(echoes_in(l.out.lines()), QStringList{"lamp"});
        QVERIFY(l.f.app.power.commands().empty());
        QCOMPARE(l.w->running, running);
        QCOMPARE(l.w->ui->tabWidget->currentIndex(), 0);
        QCOMPARE(codes_of(l.f.sim->messages()), (QStringList{"6", "lamp 7200"}));
    }

    // The seconds are the first line of the parameter file and travel low byte first between aa
    // and bb. 3600 is 0x00000e10 and becomes 10 0e 00 00; 16909060 is 0x01020304, so four
    // different bytes expose any swapped pair.
    void lamp_time_data()
    {
        QTest::addColumn<QByteArray>("sys_parameter");
        QTest::addColumn<uint>("seconds");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("one hour") << QByteArray("3600\n1234\n10800\n") << 3600u << QByteArray::fromHex("aa100e0000bb");
        QTest::newRow("every byte its own") << QByteArray("16909060\n1234\n0\n") << 16909060u
                                            << QByteArray::fromHex("aa04030201bb");
    }
    void lamp_time()
    {
        QFETCH(QByteArray, sys_parameter);
        QFETCH(uint, seconds);
        QFETCH(QByteArray, answer);
        LinkedWidget l(sys_parameter);
        QVERIFY(l.make());
        l.out.clear();

        QCOMPARE(l.f.sim->send_command('3'), sim_ok);
        // The Widget answers from this thread's event loop.
        QTRY_VERIFY_WITH_TIMEOUT(l.f.sim->count(MonitorSimEvent::LampTime) == 1, wait_ms);

        const std::vector<MonitorSimEvent> lamp = l.f.sim->of_kind(MonitorSimEvent::LampTime);
        QCOMPARE(lamp.size(), size_t(1));
        QCOMPARE(lamp[0].bytes, answer);
        QCOMPARE(lamp[0].seconds, uint32_t(seconds));
        QCOMPARE(l.out.lines(), (QStringList{receive_line, "lamp", "send lamp"}));
    }

    void power_off_data()
    {
        QTest::addColumn<bool>("running");
        // The pause before the notice: the machine's own two seconds once (0:
        // the record's default left alone).
        QTest::addColumn<int>("pause_ms");
        QTest::newRow("while running") << true << 20;
        QTest::newRow("while stopped") << false << 0;
    }
    void power_off()
    {
        QFETCH(bool, running);
        QFETCH(int, pause_ms);
        LinkedWidget l;
        QVERIFY(l.make());
        plant.monitor_power_off_pause_ms = pause_ms ? pause_ms : PlantEndpoints().monitor_power_off_pause_ms;
        // From here on pause_ms is the expected lower bound; a row with 0 is measured against the
        // default of two seconds.
        if (!pause_ms)
            pause_ms = 2000;
        l.w->running = running;
        l.out.clear();

        int64_t ran_at = 0;
        bool notice_was_out = false;
        RunnerSwap swap;
        // Stands in for the shell and passes the command on to the recording runner. It waits
        // without running an event loop, so a notice still sitting in the Widget's write buffer
        // would not get out and notice_was_out would stay false.
        plant.run_shell_command = [&, record = swap.saved](const std::string& command) {
            ran_at = monotonic_ns();
            // The notice must have left before the machine goes down; which
            // notices came before it is checked below.
            const int64_t deadline = monotonic_ns() + int64_t(wait_ms) * 1000000;
            while (!notice_was_out && monotonic_ns() < deadline) {
                const std::vector<MonitorSimEvent> messages = l.f.sim->messages();
                notice_was_out = !messages.empty() && messages.back().code == '4';
                if (!notice_was_out)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return record(command);
        };
        const int64_t sent_at = monotonic_ns();
        QCOMPARE(l.f.sim->send_command('4'), sim_ok);
        // Allows for the pause as well as the runner's own wait of up to wait_ms before the
        // command is recorded.
        QTRY_VERIFY_WITH_TIMEOUT(!l.f.app.power.commands().empty(), 3 * wait_ms);

        QCOMPARE(l.f.app.power.commands(), std::vector<std::string>{"poweroff"});
        QVERIFY(notice_was_out);
        const std::vector<MonitorSimEvent> messages = l.f.sim->messages();
        const MonitorSimEvent& notice = messages.back();
        QCOMPARE(notice.bytes, QByteArray::fromHex("aa34bb"));
        const int64_t pause_ns = int64_t(pause_ms) * 1000000;
        // The pause lies between the command and the notice, not just before the shutdown, so both
        // times are measured from the send.
        QVERIFY(notice.time_ns - sent_at >= pause_ns);
        QVERIFY(ran_at - sent_at >= pause_ns);
        // Before it, the start-up notice and, when sorting ran, the stop's.
        QCOMPARE(codes_of(messages), (running ? QStringList{"6", "2", "4"} : QStringList{"6", "4"}));
        // When sorting ran, power-off also stops it and the monitor gets "2", yet the console
        // shows no "stop".
        QCOMPARE(echoes_in(l.out.lines()), QStringList{"poweroff"});
    }
};

QTEST_MAIN(TestMonitorCommands)
#include "test_monitor_commands.moc"
