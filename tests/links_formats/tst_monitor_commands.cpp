#include "links/monitor_commands.h"
#include "links/monitor_messages.h"

#include <QtTest>

class MonitorCommandsTest : public QObject {
    Q_OBJECT

private slots:
    // Bursts as they arrive, each fed whole; the commands in the order the
    // handler takes them, "-" for a read whose first byte is no command.
    void bursts_data()
    {
        QTest::addColumn<QList<QByteArray>>("bursts");
        QTest::addColumn<QList<bool>>("accepted");
        QTest::addColumn<QByteArray>("firsts");
        QTest::newRow("one command a burst") << QList<QByteArray>{"1", "3", "2", "4"}
                                             << QList<bool>{true, true, true, true} << QByteArray("1324");
        QTest::newRow("four together count once") << QList<QByteArray>{"1234"} << QList<bool>{true} << QByteArray("1");
        QTest::newRow("six together, two reads") << QList<QByteArray>{"333312"} << QList<bool>{true}
                                                 << QByteArray("31");
        QTest::newRow("framed command") << QList<QByteArray>{QByteArray::fromHex("aa31bb")} << QList<bool>{false}
                                        << QByteArray();
        QTest::newRow("digit and line feed") << QList<QByteArray>{"4\n"} << QList<bool>{false} << QByteArray();
        QTest::newRow("other digits") << QList<QByteArray>{"5", "0"} << QList<bool>{false, false} << QByteArray();
        // One of a kind waits at most, at the place of its latest arrival.
        QTest::newRow("a repeat waits once") << QList<QByteArray>{"2", "2", "22222222"}
                                             << QList<bool>{true, true, true} << QByteArray("2");
        QTest::newRow("the latest of each kind keeps its place")
            << QList<QByteArray>{"1", "2", "1"} << QList<bool>{true, true, true} << QByteArray("21");
        QTest::newRow("all four, then one again") << QList<QByteArray>{"1", "2", "3", "4", "1"}
                                                  << QList<bool>{true, true, true, true, true} << QByteArray("2341");
        QTest::newRow("a flood of one digit, then another")
            << QList<QByteArray>{QByteArray(20 << 20, '2'), "3"} << QList<bool>{true, true} << QByteArray("23");
        QTest::newRow("garbage between commands")
            << QList<QByteArray>{"1", QByteArray("4\xff", 2), "3"} << QList<bool>{true, false, true}
            << QByteArray("13");
    }
    void bursts()
    {
        QFETCH(QList<QByteArray>, bursts);
        QFETCH(QList<bool>, accepted);
        QFETCH(QByteArray, firsts);
        MonitorCommandStream stream;
        QList<bool> taken;
        for (const QByteArray& b : bursts)
            taken << stream.feed(b);
        QCOMPARE(taken, accepted);
        QByteArray got;
        while (stream.pending() > 0)
            got += stream.next_read().left(1);
        QCOMPARE(got, firsts);
        QVERIFY(stream.next_read().isEmpty());
        QCOMPARE(monitor_command(stream.next_read()), MonitorCommand::None);
    }

    // However long the stream, at most four commands wait.
    void what_waits_is_bounded()
    {
        MonitorCommandStream stream;
        uint32_t x = 12345;
        int fed_reads = 0;
        for (int i = 0; i < 10000; ++i) {
            QByteArray burst;
            const int n = 1 + int((x = x * 1103515245u + 12345u) >> 28);
            for (int k = 0; k < n; ++k)
                burst += char('1' + ((x = x * 1103515245u + 12345u) >> 30));
            QVERIFY(stream.feed(burst));
            fed_reads += (n + 3) / 4;
            QVERIFY(stream.pending() <= 4);
        }
        QCOMPARE(uint64_t(fed_reads), stream.folded() + uint64_t(stream.pending()));
    }

    void refusal_line()
    {
        QCOMPARE(refused_monitor_line(QByteArray::fromHex("aa31bb")),
                 std::string("*** monitor bytes ignored, not all commands ('1' to '4'): aa 31 bb (3 bytes) ***"));
        QCOMPARE(refused_monitor_line(QByteArray("0123456789")),
                 std::string("*** monitor bytes ignored, not all commands ('1' to '4'): "
                             "30 31 32 33 34 35 36 37 ... (10 bytes) ***"));
        QCOMPARE(refused_monitor_line(QByteArray("7")),
                 std::string("*** monitor bytes ignored, not all commands ('1' to '4'): 37 (1 byte) ***"));
    }
};

QTEST_APPLESS_MAIN(MonitorCommandsTest)
#include "tst_monitor_commands.moc"
