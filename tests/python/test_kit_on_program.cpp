// The Python classifier kit as the machine's classifier, against the real
// program on the simulated plant: thresholds from the settings page, stops
// and starts of sorting, a program that ends and starts again, a model that
// raises once or is slow once, and pipes that are regular files.
#include "fault_plant.h"

#include "pipeline/send_thread.h"
#include "settings/plant.h"
#include "sim_socket.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <unistd.h>

namespace {

// The plant's settings without padding: a map holds its own pair's masks alone.
const QByteArray unpadded_parameter = "120.5\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n0\n";

// One call as the recording model logged it: the pair's number, the spectral and the RGB threshold
// in force, and the number of bands.
struct Call {
    int pair, spectral, rgb, bands;
};

// The kit with the recording model, steered through its environment.
struct Kit {
    explicit Kit(const QString& name, const QMap<QString, QString>& env = {})
    {
        record = QDir::temp().filePath(QString("kit-record-%1-%2").arg(::getpid()).arg(name));
        QFile::remove(record);
        qputenv("KIT_RECORD", record.toUtf8());
        qunsetenv("KIT_RAISE_AT");
        qunsetenv("KIT_SLOW_AT");
        qunsetenv("KIT_SLOW_ALL");
        for (auto it = env.begin(); it != env.end(); ++it)
            qputenv(it.key().toUtf8(), it.value().toUtf8());
        qputenv("PYTHONPATH", KIT_PYTHONPATH);
        options.parameter = unpadded_parameter;
        options.classifier_program = SORTER_PYTHON3;
        options.classifier_arguments = QStringList{"-m",    "sorter_classifier", "kit_models:recording", "--dir",
                                                   "{dir}", "--parameter",       "{dir}/parameter"};
    }
    ~Kit() { QFile::remove(record); }

    // The model's calls so far, in order.
    QList<Call> calls() const
    {
        // The file is read afresh on each call, so the tests can poll it. As long as it does not
        // exist the list is empty, which simply means no calls so far.
        QFile f(record);
        QList<Call> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // The pattern is anchored at both ends, so other lines are passed over, and so is one that
        // has been written only up to its thresholds. The two numbers after crc are matched but
        // not kept.
        const QRegularExpression re("^pair (\\d+) thresholds (-?\\d+) (-?\\d+) bands (\\d+) crc \\d+ \\d+$");
        for (const QByteArray& line : f.readAll().split('\n')) {
            const auto m = re.match(QString::fromUtf8(line));
            if (m.hasMatch())
                out << Call{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
        }
        return out;
    }

    QString record;
    PlantOptions options;
};

// Index of the n-th (from 0) map of a classified pair; -1 if there is none.
int classified_map(const std::vector<EmittedMap>& maps, int n)
{
    // n is counted down only on classified maps, because && skips the right side for the others.
    // With classified, zero, classified, classified and n = 2, it goes 2, 1, 0 and the result is
    // index 3, not 2.
    for (size_t i = 0; i < maps.size(); ++i)
        if (!maps[i].unclassified && n-- == 0)
            return int(i);
    return -1;
}

// A busy machine may leave pairs to zero maps; those must be all zero.
bool zero_maps_all_zero(const std::vector<EmittedMap>& maps)
{
    // Looks only at the maps of unclassified pairs. A classified pair may have an empty map too,
    // which the callers check by counting.
    for (const EmittedMap& m : maps)
        if (m.unclassified && !m.zero_bytes)
            return false;
    return true;
}

// Counts the maps with at least one byte set, whether classified or not. Once zero_maps_all_zero
// holds, these can only be classified ones.
int nonzero_maps(const std::vector<EmittedMap>& maps)
{
    int n = 0;
    for (const EmittedMap& m : maps)
        n += m.zero_bytes ? 0 : 1;
    return n;
}

}  // namespace

class TestKitOnProgram : public QObject {
    Q_OBJECT
private slots:
    void thresholds_from_the_settings_page_reach_the_model_through_a_stop_and_start()
    {
        Kit kit("thresholds");
        FaultPlant p(kit.options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        p.start_sorting();
        QVERIFY(w.running);
        QVERIFY(p.wait_for_maps(3));
        w.ui->spinbox_threshold->setValue(11);
        w.ui->spinbox_threshold_rgb->setValue(3);
        w.ui->btn_threshold_ok->click();
        auto has_new = [&] {
            const QList<Call> c = kit.calls();
            return !c.isEmpty() && c.last().spectral == 11 && c.last().rgb == 3;
        };
        QVERIFY(loop_until(has_new, 30000));
        p.stop_sorting();
        QVERIFY(p.drain());
        const size_t first_run = p.emitted_count();
        p.start_sorting();
        QVERIFY(p.wait_for_maps(first_run + 3));
        p.stop_sorting();
        QVERIFY(p.drain());

        // Every pair went through the model and fired valves.
        const std::vector<EmittedMap> maps = p.emitted();
        const int classified = int(map_pattern(maps).count('C'));
        QVERIFY(zero_maps_all_zero(maps));
        QCOMPARE(nonzero_maps(maps), classified);
        const QList<Call> calls = kit.calls();
        QCOMPARE(calls.size(), int(classified + w.send_thread->pairs_discarded()) + p.classified_maps_of_ended_runs());
        // The file's thresholds first, the page's from a pair on, never back.
        QCOMPARE(calls.first().spectral, 16);
        QCOMPARE(calls.first().rgb, 5);
        int changed_at = -1;
        for (int i = 0; i < calls.size(); ++i) {
            QCOMPARE(calls[i].pair, i);
            QCOMPARE(calls[i].bands, 3);
            if (changed_at < 0 && calls[i].spectral == 11)
                changed_at = i;
            if (changed_at >= 0) {
                QCOMPARE(calls[i].spectral, 11);
                QCOMPARE(calls[i].rgb, 3);
            } else {
                QCOMPARE(calls[i].spectral, 16);
                QCOMPARE(calls[i].rgb, 5);
            }
        }
        QVERIFY(changed_at >= 3);
        QVERIFY(calls.size() - changed_at >= 3);   // the second run had them too
        const QStringList lines = p.out.lines();
        QCOMPARE(count_starting(lines, "*** classifier link lost"), 0);
        QVERIFY(lines.contains("threshold send success  11"));
        report_figures("thresholds", {{"maps", QString::number(maps.size())},
                                      {"new thresholds from pair", QString::number(changed_at)}});
    }

    void a_model_that_raises_once_answers_that_pair_empty()
    {
        Kit kit("raises", {{"KIT_RAISE_AT", "2"}});
        FaultPlant p(kit.options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        // Four answered, however many pairs a busy machine gives zero maps.
        QVERIFY(loop_until([&] { return map_pattern(p.emitted()).count('C') >= 4; }, 120000));
        p.stop_sorting();
        QVERIFY(p.drain());
        const std::vector<EmittedMap> maps = p.emitted();
        const int classified = int(map_pattern(maps).count('C'));
        QVERIFY(zero_maps_all_zero(maps));
        // The pair the model failed on (its third) fires nothing; the other
        // classified ones all fire.
        const int failed_on = classified_map(maps, 2);
        QVERIFY(failed_on >= 0);
        QVERIFY(maps[size_t(failed_on)].zero_bytes);
        QCOMPARE(nonzero_maps(maps), classified - 1);
        QCOMPARE(kit.calls().size(),
                 int(classified + p.widget().send_thread->pairs_discarded()) + p.classified_maps_of_ended_runs());
        QCOMPARE(count_starting(p.out.lines(), "*** classifier link lost"), 0);
    }

    void the_loaders_read_what_the_program_saved()
    {
        Kit kit("saved");
        FaultPlant p(kit.options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        Widget& w = p.widget();
        w.ui->btn_save_enable->click();
        p.start_sorting();
        QVERIFY(p.wait_for_maps(4));
        // Pairs that went whole to the kit are dumped; a busy machine sends fewer.
        QVERIFY(loop_until([&] { return p.out.lines().count("save img success!") >= 3; }, 120000));
        w.ui->btn_save_disenable->click();
        w.ui->btn_capture->setEnabled(true);   // as the accepted password leaves it
        w.ui->btn_capture->click();
        QVERIFY(loop_until([&] { return p.out.lines().contains("acquired!!"); }, 30000));
        p.stop_sorting();
        QVERIFY(p.drain());
        QVERIFY(p.out.lines().count("save img success!") >= 3);

        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(SORTER_PYTHON3, {KIT_TESTS "/check_saved.py", p.app.dir.path(), kit.record});
        QVERIFY(check.waitForFinished(60000));
        const QString said = QString::fromUtf8(check.readAll());
        QVERIFY2(check.exitCode() == 0, qPrintable(said));
        const auto found = QRegularExpression("dumps (\\d+) archived (\\d+)").match(said);
        QVERIFY2(found.hasMatch(), qPrintable(said));
        QCOMPARE(found.captured(1).toInt(), p.out.lines().count("save img success!"));
        QCOMPARE(found.captured(2).toInt(), 2);
    }

    void a_model_slow_once_fires_nothing_late()
    {
        // Three frames of the belt's time (two seconds at the nominal rate
        // are nine), more than its map may wait: the plant's delay lets one
        // place come behind it.
        const double slow_s = std::max(2.0, 3 * 1024 / fault_line_rate);
        Kit kit("slow", {{"KIT_SLOW_AT", "1:" + QString::number(slow_s, 'f', 2)}});
        FaultPlant p(kit.options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        const qint64 started = p.now_ms();
        // Caught up: pairs answered again after the slow one, however many
        // a busy machine leaves to zero maps between them.
        auto caught_up = [&] {
            const QString pattern = map_pattern(p.emitted());
            const int after_slow = std::max(2, int(pattern.indexOf('Z')));
            return kit.calls().size() >= 2 && pattern.mid(after_slow).count('C') >= 4;
        };
        QVERIFY(loop_until(caught_up, 60000));
        p.stop_sorting();
        QVERIFY(p.drain());
        const std::vector<EmittedMap> maps = p.emitted();
        const QString pattern = map_pattern(maps);
        // The slow pair's map went out as a zero map in time, its late answer
        // was not used, and so did the places the belt brought meanwhile.
        QVERIFY2(pattern.startsWith("CZ"), qPrintable(pattern));
        QVERIFY(p.widget().send_thread->pairs_discarded() >= 1);
        for (const EmittedMap& m : maps)
            QCOMPARE(m.zero_bytes, m.unclassified);
        QCOMPARE(kit.calls().size(),
                 int(pattern.count('C') + p.widget().send_thread->pairs_discarded()) + p.classified_maps_of_ended_runs());
        QCOMPARE(count_starting(p.out.lines(), "*** classifier link lost"), 0);
        // One slow pair is no model over its budget.
        QCOMPARE(count_starting(p.out.lines(), "*** classifier's model over its time budget"), 0);
        report_figures("slow once", {{"maps", QString::number(maps.size())},
                                     {"pattern", squeezed(pattern)},
                                     {"caught up after ms", QString::number(p.now_ms() - started)}});
    }

    // Every pair takes the model twice what the belt gives it: the label
    // names the model, not only "behind", and the console says it once.
    void a_model_over_its_time_budget_is_named()
    {
        const double budget_ms = 1024 * 1000 / fault_line_rate;
        Kit kit("over-budget", {{"KIT_SLOW_ALL", QString::number(2 * budget_ms / 1000, 'f', 3)}});
        FaultPlant p(kit.options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        Widget& w = p.widget();
        QStringList labels;
        auto named = [&] {
            const QString text = w.ui->lab_info->text();
            if (labels.isEmpty() || labels.last() != text)
                labels << text;
            return text.contains("分类模型超时：换更快的模型或降低皮带速度");
        };
        QVERIFY2(loop_until(named, 120000), qPrintable(labels.join(" | ")));
        // Still said after more pairs, and only once.
        const int calls = kit.calls().size();
        QVERIFY(loop_until([&] { return kit.calls().size() >= calls + 5; }, 120000));
        QVERIFY2(named(), qPrintable(labels.join(" | ")));
        p.stop_sorting();
        QVERIFY(p.drain());
        const QStringList said = p.out.lines().filter("classifier's model over its time budget");
        QCOMPARE(said.size(), 1);
        QCOMPARE(count_starting(p.out.lines(), ">>> classifier's model within its time budget"), 0);
        // Its time a pair at least the sleep, the belt's a place every 1024 lines.
        const QRegularExpression re("(\\d+) ms a pair, the belt brings one every (\\d+) ms");
        const QRegularExpressionMatch m = re.match(said.first());
        QVERIFY2(m.hasMatch(), qPrintable(said.first()));
        QVERIFY2(m.captured(1).toDouble() >= 2 * budget_ms - 1, qPrintable(said.first()));
        QVERIFY2(qAbs(m.captured(2).toDouble() - budget_ms) <= 0.1 * budget_ms, qPrintable(said.first()));
        QVERIFY(w.send_thread->model_over_budget());
        report_figures("over budget", {{"said", said.first()}, {"labels", labels.join(" | ")}});
    }

    // Ends the program while the kit keeps running, makes a new one in the same directory and
    // sorts again. The kit has to connect to the new program by itself and receive the thresholds
    // anew.
    void the_program_ends_and_starts_again()
    {
        Kit kit("restart");
        FaultPlant p(kit.options);
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(3));
        p.stop_sorting();
        QVERIFY(p.drain());
        // The record goes on growing in the second run, so this number marks where the new
        // program's calls begin.
        const int before = kit.calls().size();
        QVERIFY(before >= 3);

        // The program goes; its successor finds the same kit waiting.
        p.lower->stop();
        // The old widget is destroyed before the new one is made, so the two never use the same
        // pipes at the same time.
        p.app.widget.reset();
        Widget& w = p.app.make();
        // Sorting has to wait until the kit has found the new program; the limit allows for the
        // time it takes to reconnect.
        QVERIFY(loop_until([&] { return w.send_thread->classifier_connected(); }, 30000));
        LowerSimConfig config;
        // The new widget has its own server, so the port is asked from it and a new lower machine
        // is set up for it.
        config.port = w.tcp_server->serverPort();
        // This part counts by the send thread's own figures and looks at no map, so the simulator
        // need not keep them.
        config.keep_valve_maps = false;
        LowerMachineSim lower(config);
        QCOMPARE(lower.start(), sim_ok);
        QVERIFY(lower.wait_for_connections(1, 10000));
        QVERIFY(loop_until([&] { return w.lower_socket != nullptr; }, 10000));
        w.show_page(1);
        w.ui->btn_start->click();
        QVERIFY(loop_until([&] { return w.send_thread->pairs_handled() >= 4; }, 60000));
        w.ui->btn_stop->click();
        QVERIFY(loop_until([&] { return !w.running; }, 30000));
        // The record file and the thread's counters do not settle at the same moment, so the
        // balance is polled. With 6 pairs handled, 1 of them a zero map, and 1 discarded, the
        // record must have grown by 6.
        QVERIFY(loop_until([&] {
            return kit.calls().size() == before + int(w.send_thread->pairs_handled() - w.send_thread->zero_maps() +
                                                      w.send_thread->pairs_discarded());
        }, 10000));

        const QList<Call> calls = kit.calls();
        for (int i = before; i < calls.size(); ++i) {
            QCOMPARE(calls[i].spectral, 16);
            QCOMPARE(calls[i].rgb, 5);
        }
        const QStringList lines = p.out.lines();
        // Once for each of the two programs: the second must send the thresholds too, although the
        // kit already had them from the first.
        QCOMPARE(lines.count(">>> spec threshold 16 send to python"), 2);
        QCOMPARE(lines.count(">>> rgb threshold 5 send to python"), 2);
        lower.stop();
    }

    // With ordinary files in the pipes' places, both the program and the kit must report the
    // problem, and neither may replace or write to the files.
    void pipes_that_are_regular_files()
    {
        AppFixture app;
        // The files have to be there before app.make(), so that the program meets them when it
        // tries to create its pipes.
        for (const char* name : {"tqimg.fifo", "tqrgb.fifo", "tqmask.fifo", "tqmask_rgb.fifo"})
            app.dir.write(name, "not a pipe\n");
        StdoutCapture out;
        app.make();
        QVERIFY(loop_until([&] { return out.lines().contains("make img fifo failed!"); }, 10000));
        QProcess kit;
        kit.setProcessChannelMode(QProcess::MergedChannels);
        QStringList env = QProcess::systemEnvironment();
        // There is no Kit object in this test, so the module path is given to this one child
        // directly.
        env << "PYTHONPATH=" KIT_PYTHONPATH;
        kit.setEnvironment(env);
        kit.start(SORTER_PYTHON3, {"-m", "sorter_classifier", "kit_models:recording", "--dir", app.dir.path(),
                                   "--bands", "1"});
        QVERIFY(kit.waitForFinished(30000));
        QCOMPARE(kit.exitCode(), 2);
        const QString said = QString::fromUtf8(kit.readAll());
        QVERIFY2(said.contains(app.dir.path() + "/tqimg.fifo exists and is a regular file, not a named pipe"),
                 qPrintable(said));
        // Reading back the same bytes shows that neither side wrote into the files on its way to
        // giving up.
        for (const char* name : {"tqimg.fifo", "tqrgb.fifo", "tqmask.fifo", "tqmask_rgb.fifo"})
            QCOMPARE(app.dir.read(name), QByteArray("not a pipe\n"));
    }
};

// The tests build real widgets, which need a QApplication; the guiless variant of this macro would
// not create one.
QTEST_MAIN(TestKitOnProgram)
#include "test_kit_on_program.moc"
