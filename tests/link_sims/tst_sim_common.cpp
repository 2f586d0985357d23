/*
 * Checks the helpers the simulators share, without running a simulator: host and hex parsing, time
 * formatting, the saved valve map file, the request queue and the event log. The first group is
 * plain input and output. The queue and log tests use a second thread and order the two sides by
 * polling the wake descriptor, by wait_for() or by join(), not by sleeping.
 */
#include "event_log.h"
#include "request_queue.h"
#include "sim_socket.h"
#include "valve_map_file.h"

#include <QtTest>

#include <poll.h>
#include <thread>

// A small event to fill the log with: a kind to count by, and a time_ns that holds a loop number
// here, not a real time.
struct CountedEvent {
    enum Kind { A, B };
    Kind kind;
    int64_t time_ns;
};

class SimCommonTest : public QObject {
    Q_OBJECT

private slots:
    void knows_loopback_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.1.2.3") << "127.1.2.3" << true;
        QTest::newRow("::1") << "::1" << true;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("0.0.0.0") << "0.0.0.0" << false;
        QTest::newRow("::") << "::" << false;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
        QTest::newRow("::ffff:127.0.0.1") << "::ffff:127.0.0.1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("name") << "example.invalid" << false;
    }

    void knows_loopback()
    {
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        QCOMPARE(is_loopback_host(host.toStdString()), loopback);
    }

    void parses_hex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("packed") << "aa31bb" << true << QByteArray::fromHex("aa31bb");
        QTest::newRow("blanks, upper case") << "AA 31 BB" << true << QByteArray::fromHex("aa31bb");
        QTest::newRow("empty") << "" << true << QByteArray();
        QTest::newRow("odd digit count") << "aa3" << false << QByteArray();
        QTest::newRow("not hex") << "zz" << false << QByteArray();
    }

    void parses_hex()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, bytes);
        // Starts with other content to show two things: a failed parse leaves the output alone,
        // and a good parse of empty text clears it.
        QByteArray parsed("untouched");
        QCOMPARE(parse_hex(text.toStdString(), &parsed), ok);
        QCOMPARE(parsed, ok ? bytes : QByteArray("untouched"));
    }

    void formats_seconds()
    {
        // Nanoseconds in, seconds with six decimals out: 12345678901234 is 12345 s and 678901234
        // ns, and the last 234 ns are not shown.
        QCOMPARE(format_seconds(12345678901234LL), std::string("12345.678901"));
        QCOMPARE(format_seconds(5000), std::string("0.000005"));
    }

    void saved_valve_maps_round_trip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string path = dir.filePath("maps").toStdString();
        QByteArray first(32768, '\0');
        QByteArray second(32768, '\0');
        // Both maps run through all 256 byte values, so zero and newline bytes have to survive the
        // file. At each place the two bytes add up to 255, so the maps differ everywhere.
        for (int i = 0; i < 32768; ++i) {
            first[i] = char(i % 256);
            second[i] = char(255 - i % 256);
        }
        {
            // The inner scope destroys the writer before the file is read back.
            ValveMapFileWriter writer;
            std::string error;
            QCOMPARE(writer.open(path, &error), 0);
            QCOMPARE(writer.append(1000000001LL, first, &error), 0);
            // Eight different bytes in the time would show up any wrong byte order or lost upper
            // half.
            QCOMPARE(writer.append(0x0102030405060708LL, second, &error), 0);
            QCOMPARE(writer.written(), 2u);
        }
        std::vector<SavedValveMap> maps;
        std::string error;
        QCOMPARE(read_saved_valve_maps(path, &maps, &error), 0);
        QCOMPARE(int(maps.size()), 2);
        QCOMPARE(maps[0].index, 0u);
        QCOMPARE(maps[0].time_ns, 1000000001LL);
        QVERIFY(maps[0].map == first);
        QCOMPARE(maps[1].index, 1u);
        QCOMPARE(maps[1].time_ns, 0x0102030405060708LL);
        QVERIFY(maps[1].map == second);

        // Little-endian fields at fixed places.
        const QByteArray record = saved_valve_map_record({7, 0x0102, first});
        QCOMPARE(record.size(), saved_valve_map_record_size);
        // Index 7 fills four bytes, 07000000, and time 0x0102 the next eight, 0201000000000000;
        // the map follows them.
        QCOMPARE(record.left(12).toHex(), QByteArray("070000000201000000000000"));
    }

    void refuses_a_cut_valve_map_file()
    {
        std::vector<SavedValveMap> maps;
        const QByteArray record = saved_valve_map_record({0, 1, QByteArray(32768, 'x')});
        QVERIFY(parse_saved_valve_maps(record + record, &maps));
        QCOMPARE(int(maps.size()), 2);
        // One whole record followed by 100 bytes of another: the file is refused as a whole, not
        // read up to the cut.
        QVERIFY(!parse_saved_valve_maps(record + record.left(100), &maps));
        std::string error;
        QCOMPARE(read_saved_valve_maps("/nonexistent/maps", &maps, &error), -1);
        QVERIFY(!error.empty());
    }

    void requests_run_on_the_worker()
    {
        RequestQueue queue;
        QCOMPARE(queue.call([] { return 1; }, 100), sim_stopped);   // no worker yet
        queue.open();
        std::thread::id ran_on;
        std::thread worker([&] {
            // call() makes the wake descriptor readable, which tells the worker that run_pending()
            // has something to do.
            pollfd wake = {queue.wake_fd(), POLLIN, 0};
            poll(&wake, 1, 5000);
            queue.run_pending();
        });
        QCOMPARE(queue.call([&] { ran_on = std::this_thread::get_id(); return 42; }, 5000), 42);
        // Taken before join(), since a joined thread no longer has an id.
        const std::thread::id worker_id = worker.get_id();
        worker.join();
        QVERIFY(ran_on == worker_id);
        // A worker that does not come: time-out, then close answers the caller.
        QCOMPARE(queue.call([] { return 0; }, 50), sim_timed_out);
        queue.close();
        QCOMPARE(queue.call([] { return 0; }, 50), sim_stopped);
    }

    void close_answers_waiting_callers()
    {
        RequestQueue queue;
        queue.open();
        int answer = 0;
        std::thread caller([&] { answer = queue.call([] { return 1; }, 10000); });
        pollfd wake = {queue.wake_fd(), POLLIN, 0};
        // Once the descriptor is readable the request is queued. Without this wait, close() could
        // run before call(), and the test would no longer cover a caller that is already waiting.
        QCOMPARE(poll(&wake, 1, 5000), 1);
        queue.close();
        caller.join();
        QCOMPARE(answer, sim_stopped);
    }

    void waits_for_events_from_another_thread()
    {
        EventLog<CountedEvent> log;
        QVERIFY(!log.wait_for(CountedEvent::B, 1, 20));
        std::thread producer([&] {
            for (int i = 0; i < 100; ++i)
                log.append({i % 2 ? CountedEvent::B : CountedEvent::A, i});
        });
        // The last event appended, i = 99, is the 50th B, so all 100 are in the log when this
        // returns. The B events carry the odd numbers 1 to 99.
        QVERIFY(log.wait_for(CountedEvent::B, 50, 10000));
        producer.join();
        QCOMPARE(log.count(CountedEvent::A), 50);
        const std::vector<CountedEvent> b = log.of_kind(CountedEvent::B);
        QCOMPARE(int(b.size()), 50);
        QCOMPARE(b.front().time_ns, 1LL);
        QCOMPARE(b.back().time_ns, 99LL);
        QCOMPARE(int(log.all().size()), 100);
    }
};

// No application object is made, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(SimCommonTest)
#include "tst_sim_common.moc"
