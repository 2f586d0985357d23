#include "links/lower_admission.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::vector<std::string>)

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
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("alive");
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("line");
        const L none;
        const L one{"10.0.0.5"};
        const L two{"10.0.0.5", "10.0.0.6"};
        QTest::newRow("no list, first") << none << "10.9.9.9" << false << false << "" << int(LowerVerdict::take) << "";
        QTest::newRow("no list, another replaces") << none << "10.9.9.9" << true << true << "10.0.0.5"
                                                   << int(LowerVerdict::replace) << "";
        QTest::newRow("listed, first") << one << "10.0.0.5" << false << false << "" << int(LowerVerdict::take) << "";
        QTest::newRow("stranger") << one << "10.0.0.7" << false << false << "" << int(LowerVerdict::refuse_address)
                                  << "*** connection from 10.0.0.7 refused: not a lower-machine address ***";
        QTest::newRow("stranger while one is connected") << one << "10.0.0.7" << true << true << "10.0.0.5"
            << int(LowerVerdict::refuse_address) << "*** connection from 10.0.0.7 refused: not a lower-machine address ***";
        QTest::newRow("no address known") << one << "" << false << false << "" << int(LowerVerdict::refuse_address)
            << "*** connection from an unknown address refused: not a lower-machine address ***";
        QTest::newRow("same address again") << one << "10.0.0.5" << true << true << "10.0.0.5"
                                            << int(LowerVerdict::replace) << "";
        QTest::newRow("second controller while the first is connected")
            << two << "10.0.0.6" << true << true << "10.0.0.5" << int(LowerVerdict::refuse_busy)
            << "*** connection from 10.0.0.6 refused: the lower machine at 10.0.0.5 is still connected ***";
        QTest::newRow("second controller once the first is gone")
            << two << "10.0.0.6" << true << false << "10.0.0.5" << int(LowerVerdict::take) << "";
    }
    void verdicts()
    {
        QFETCH(std::vector<std::string>, allowed);
        QFETCH(QString, address);
        QFETCH(bool, present);
        QFETCH(bool, alive);
        QFETCH(QString, current);
        QFETCH(int, kind);
        QFETCH(QString, line);
        LowerCurrent c;
        c.present = present;
        c.alive = alive;
        c.address = current.toStdString();
        const LowerVerdict v = admit_lower(allowed, address.toStdString(), c);
        QCOMPARE(int(v.kind), kind);
        QCOMPARE(QString::fromStdString(v.line), line);
        QCOMPARE(v.accepted(), line.isEmpty());
    }
};

QTEST_APPLESS_MAIN(LowerAdmissionTest)
#include "tst_lower_admission.moc"
