#include "links/lower_admission.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(QVector<int>)

class LowerAdmissionTest : public QObject {
    Q_OBJECT

private slots:
    void canonical_addresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical");
        QTest::newRow("IPv4") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv4 mapped into IPv6") << "::ffff:192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv6 written long") << "fe80:0:0:0:0:0:0:1" << "fe80::1";
        QTest::newRow("IPv6 loopback") << "::1" << "::1";
        QTest::newRow("a name") << "lower-machine" << "";
        QTest::newRow("leading zeros") << "192.168.001.020" << "";
        QTest::newRow("empty") << "" << "";
    }
    void canonical_addresses()
    {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        QCOMPARE(QString::fromStdString(canonical_address(text.toStdString())), canonical);
    }

    void verdicts_data()
    {
        using L = std::vector<std::string>;
        QTest::addColumn<L>("allowed");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("room");
        QTest::addColumn<int>("kind");
        const L none;
        const L one{"10.0.0.5"};
        const L two{"10.0.0.5", "10.0.0.6"};
        const int take = LowerVerdict::take, replace = LowerVerdict::replace;
        const int address = LowerVerdict::refuse_address, list = LowerVerdict::refuse_list,
                  rate = LowerVerdict::refuse_rate;
        QTest::newRow("no list, first") << none << "" << "10.9.9.9" << false << true << take;
        QTest::newRow("no list, first, the limit spent") << none << "" << "10.9.9.9" << false << false << take;
        QTest::newRow("no list, another replaces") << none << "" << "10.9.9.9" << true << true << replace;
        QTest::newRow("no list, over the limit") << none << "" << "10.9.9.9" << true << false << rate;
        QTest::newRow("listed, first") << one << "" << "10.0.0.5" << false << true << take;
        QTest::newRow("stranger") << one << "" << "10.0.0.7" << false << true << address;
        QTest::newRow("stranger while one is connected") << one << "" << "10.0.0.7" << true << true << address;
        QTest::newRow("stranger over the limit") << one << "" << "10.0.0.7" << true << false << address;
        QTest::newRow("no address known") << one << "" << "" << false << true << address;
        QTest::newRow("same address again") << one << "" << "10.0.0.5" << true << true << replace;
        QTest::newRow("the newest allowed host replaces") << two << "" << "10.0.0.6" << true << true << replace;
        QTest::newRow("the newest allowed host, over the limit") << two << "" << "10.0.0.6" << true << false << rate;
        QTest::newRow("unreadable list, nobody connected") << none << "x" << "10.0.0.5" << false << true << list;
        QTest::newRow("unreadable list, one connected") << one << "x" << "10.0.0.5" << true << true << list;
    }
    void verdicts()
    {
        QFETCH(std::vector<std::string>, allowed);
        QFETCH(QString, fault);
        QFETCH(QString, address);
        QFETCH(bool, present);
        QFETCH(bool, room);
        QFETCH(int, kind);
        // Whether the current one is alive changes nothing: the newest replaces.
        for (bool alive : {false, true}) {
            LowerCurrent c;
            c.present = present;
            c.alive = present && alive;
            c.address = present ? "10.0.0.5" : "";
            const LowerVerdict v = admit_lower({allowed, fault.toStdString()}, address.toStdString(), c, room);
            QCOMPARE(int(v.kind), kind);
            QCOMPARE(v.accepted(), kind == LowerVerdict::take || kind == LowerVerdict::replace);
        }
    }

    void refusal_lines()
    {
        QCOMPARE(refusal_line(LowerVerdict::refuse_address, "10.0.0.7", ""),
                 std::string("*** connection from 10.0.0.7 refused: not a lower-machine address ***"));
        QCOMPARE(refusal_line(LowerVerdict::refuse_address, "", ""),
                 std::string("*** connection from an unknown address refused: not a lower-machine address ***"));
        QCOMPARE(refusal_line(LowerVerdict::refuse_rate, "10.0.0.6", ReplacementLimit(3, 2000).describe()),
                 std::string("*** connection from 10.0.0.6 refused: the lower-machine link changed hands too often "
                             "(at most 3 at once, then one every 2 s) ***"));
        QCOMPARE(refusal_line(LowerVerdict::refuse_list, "10.0.0.5", "cannot read ./endpoints (open: x)"),
                 std::string("*** connection from 10.0.0.5 refused: the lower machine's addresses cannot be read "
                             "(cannot read ./endpoints (open: x)) ***"));
    }

    // Asked at these times (ms), spending whenever there is room: which were
    // let through, by a count of whole refill periods.
    void the_limit_data()
    {
        QTest::addColumn<QVector<int>>("asks");
        QTest::addColumn<QString>("granted");
        QTest::newRow("a reboot, then another a minute on") << QVector<int>{0, 60000} << "11";
        QTest::newRow("three at once pass, the fourth waits") << QVector<int>{0, 1, 2, 3} << "1110";
        QTest::newRow("a flood at 4 a second gets one per 2 s")
            << QVector<int>{0, 250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2250, 2500, 3999, 4000}
            << "1110000010001";
        QTest::newRow("quiet refills the burst whole") << QVector<int>{0, 1, 2, 100000, 100001, 100002, 100003}
                                                       << "1111110";
    }
    void the_limit()
    {
        QFETCH(QVector<int>, asks);
        QFETCH(QString, granted);
        ReplacementLimit limit(3, 2000);
        QString got;
        for (int t : asks) {
            const bool room = limit.room(t);
            if (room)
                limit.spend(t);
            got += room ? '1' : '0';
        }
        QCOMPARE(got, granted);
    }

    // A flood of refusals: the first said at once, the rest summed up in one
    // line once it has been quiet, with the total since start.
    void refusals_are_summed_up()
    {
        RefusalTally tally(2000, 30000);
        QCOMPARE(tally.refused(0, LowerVerdict::refuse_address, "10.0.0.7", ""),
                 std::string("*** connection from 10.0.0.7 refused: not a lower-machine address ***"));
        for (int i = 1; i <= 40; ++i)
            QCOMPARE(tally.refused(i * 50, i % 4 ? LowerVerdict::refuse_address : LowerVerdict::refuse_rate,
                                   "10.0.0.7", "10.0.0.5"),
                     std::string());
        QCOMPARE(tally.due(3000), std::string());
        QCOMPARE(tally.due(4000), std::string("*** 40 more connections refused in 4 s (30 not from a lower-machine "
                                              "address, 10 over the replacement limit); 41 refused since start ***"));
        QCOMPARE(tally.due(9000), std::string());
        QCOMPARE(tally.total(), uint64_t(41));
        // A lone refusal later is said at once, and needs no summary.
        QVERIFY(!tally.refused(10000, LowerVerdict::refuse_list, "10.0.0.5", "why").empty());
        QCOMPARE(tally.due(20000), std::string());
    }

    // A flood that does not stop is summed up every `longest` ms.
    void a_long_flood_is_summed_up_now_and_then()
    {
        RefusalTally tally(2000, 10000);
        int lines = 0;
        for (int t = 0; t <= 25000; t += 100) {
            lines += tally.refused(t, LowerVerdict::refuse_rate, "10.0.0.6", "10.0.0.5").empty() ? 0 : 1;
            lines += tally.due(t).empty() ? 0 : 1;
        }
        lines += tally.due(40000).empty() ? 0 : 1;
        QCOMPARE(lines, 1 + 2 + 1);
        QCOMPARE(tally.total(), uint64_t(251));
    }
};

QTEST_APPLESS_MAIN(LowerAdmissionTest)
#include "tst_lower_admission.moc"
