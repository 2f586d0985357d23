// The spectral stream at the machine's line rate with a rare lost packet
// whose resend the fake camera advertises and never sends: each loss costs
// about the one line it was in, not the lines that arrive behind it.

#include "aravis_fixture.h"
#include "stdout_capture.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

bool drop_stream_packets(int one_in)
{
    return run_in_namespace("nft add table inet rare") == 0 &&
           run_in_namespace("nft add chain inet rare output '{ type filter hook output priority 0; }'") == 0 &&
           run_in_namespace("nft add rule inet rare output ip saddr 127.0.0.2 udp sport != 3956"
                            " numgen random mod " + std::to_string(one_in) + " == 0 counter drop") == 0;
}

// The filter's own count of the packets it dropped.
long dropped_packets()
{
    FILE* p = popen("nft list chain inet rare output", "r");
    if (!p)
        return -1;
    char text[4096];
    const size_t n = fread(text, 1, sizeof text - 1, p);
    pclose(p);
    text[n] = 0;
    const QRegularExpressionMatch m = QRegularExpression("counter packets (\\d+)").match(text);
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

}  // namespace

class TestAravisLineRate : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;

private slots:
    void initTestCase()
    {
        QVERIFY2(run_in_namespace("nft --version > /dev/null") == 0, "nftables (nft) is needed: scripts/setup installs it");
        const QString failure = start_peers_and_cameras(responder_, spectral_, nullptr);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    void cleanupTestCase()
    {
        run_in_namespace("nft delete table inet rare 2> /dev/null");
        release_camera_globals();
    }

    void a_lost_packet_costs_its_own_line()
    {
        const int rate = 1200;
        const int one_in = 5000;
        const int seconds = 6;
        reset_line_log();
        QVERIFY(drop_stream_packets(one_in));
        StdoutCapture out;
        const uint64_t before = spectral_.fills();
        spectral_.set_rate(rate);
        camera->start_acquisition();
        QTest::qWait(seconds * 1000);
        spectral_.set_rate(0);
        const uint64_t sent = spectral_.fills() - before;
        // Lines still on the way come in; the lost ones never do.
        wait_until([&] { return uint64_t(line_log.lines.load()) >= sent; }, 2000);
        camera->stop_acquisition();
        const long drops = dropped_packets();
        const long lost = long(sent) - line_log.lines.load();
        qInfo("%llu lines sent at %d/s, %d handed on, %ld lost for %ld dropped packets", (unsigned long long)sent,
              rate, line_log.lines.load(), lost, drops);
        QCOMPARE(line_log.damaged.load(), 0);
        QVERIFY(drops > 0);
        QVERIFY2(lost <= 2 * drops + 2, qPrintable(QString("%1 lines lost for %2 drops").arg(lost).arg(drops)));
        const QStringList counts = out.lines().filter(QRegularExpression("^\\*\\*\\* aravis: stream of .* missing"));
        qInfo("%s", qPrintable(counts.join('\n')));
        // Said while they grow, at most once a second (and once more for
        // the drain after the pulses stop).
        QVERIFY(!counts.isEmpty());
        QVERIFY2(counts.size() <= seconds + 3, qPrintable(counts.join('\n')));
        long last = 0;
        for (const QString& line : counts) {
            const long missing = QRegularExpression("(\\d+) packet\\(s\\) missing").match(line).captured(1).toLong();
            QVERIFY2(missing > last, qPrintable(counts.join('\n')));
            last = missing;
        }
    }
};

ARAVIS_TEST_MAIN(TestAravisLineRate)
#include "tst_aravis_line_rate.moc"
