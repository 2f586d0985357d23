// The pairing rule alone: frames with their places arrive from the two
// cameras in a given order; what each place gets is written out as
// "P3" (pair classified as place 3), "Z3s" / "Z3r" / "Z3b" / "Z3d" (zero map:
// spectral lost, RGB lost, both lost, a frame without data), "-s3" / "-r3"
// (a frame let go without a map, after its place had its map; "-s3e": its
// partner's run ended) and "!r+5" (the RGB camera realigned by 5).

#include "pipeline/block_counter.h"
#include "pipeline/frame_pairing.h"

#include <QTest>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Queue {
    std::deque<CameraQueue::Head> frames;
    int64_t newest = -1;
    bool ended = false;
    CameraQueue view() const
    {
        CameraQueue q;
        if (!frames.empty())
            q.head = frames.front();
        q.newest = newest;
        q.ended = ended;
        return q;
    }
};

std::string cause_letter(ZeroCause c)
{
    switch (c) {
    case ZeroCause::spectral_lost: return "s";
    case ZeroCause::rgb_lost: return "r";
    case ZeroCause::both_lost: return "b";
    case ZeroCause::no_data: return "d";
    }
    return "?";
}

// Arrivals: "s5" spectral frame at place 5, "r5" RGB, "s5x" without data,
// "s5l" lost by the camera,
// "r7!" a camera that counts anew, "S." / "R." the camera's run ends.
std::string run_pairing(const std::vector<std::string>& arrivals, int partner_wait = 3)
{
    FramePairing pairing(partner_wait);
    Queue queue[2];
    std::string out;
    auto decide_all = [&] {
        for (;;) {
            const PairDecision d = pairing.next(queue[0].view(), queue[1].view());
            if (d.realigned)
                out += std::string(" !") + (*d.realigned == FrameCamera::spectral ? "s" : "r") +
                       (d.shift >= 0 ? "+" : "") + std::to_string(d.shift);
            if (d.kind == PairDecision::wait)
                return;
            if (d.kind == PairDecision::pair)
                out += " P" + std::to_string(d.place);
            else if (d.kind == PairDecision::zero_map)
                out += " Z" + std::to_string(d.place) + cause_letter(d.cause);
            else
                out += std::string(" -") + (d.take_spectral ? "s" : "r") + std::to_string(d.place) +
                       (d.late ? "" : "e");
            if (d.take_spectral)
                queue[0].frames.pop_front();
            if (d.take_rgb)
                queue[1].frames.pop_front();
        }
    };
    for (const std::string& a : arrivals) {
        const int c = a[0] == 's' || a[0] == 'S' ? 0 : 1;
        if (a[1] == '.') {
            queue[c].ended = true;
        } else {
            CameraQueue::Head h;
            h.place = std::stoll(a.substr(1));
            h.has_data = a.back() != 'x' && a.back() != 'l';
            h.lost = a.back() == 'l';
            h.renumbered = a.back() == '!';
            queue[c].frames.push_back(h);
            queue[c].newest = h.place;
        }
        decide_all();
    }
    return out.empty() ? out : out.substr(1);
}

}  // namespace

class TestFramePairing : public QObject {
    Q_OBJECT
private slots:
    void places_decide_the_pairs_data()
    {
        QTest::addColumn<QStringList>("arrivals");
        QTest::addColumn<QString>("expected");
        QTest::newRow("in step") << QStringList{"s0", "r0", "s1", "r1"} << "P0 P1";
        QTest::newRow("RGB a frame behind") << QStringList{"s0", "s1", "r0", "s2", "r1", "r2"} << "P0 P1 P2";
        // One bad RGB buffer costs its own place only.
        QTest::newRow("RGB frame lost") << QStringList{"s0", "r0", "s1", "s2", "r2", "s3", "r3"}
                                        << "P0 Z1r P2 P3";
        QTest::newRow("spectral frame lost") << QStringList{"s0", "r0", "r1", "s2", "r2", "r3", "s3"}
                                             << "P0 Z1s P2 P3";
        // Lost by both: told as both, whichever camera shows it first.
        QTest::newRow("both lost the same place") << QStringList{"s0", "r0", "s2", "r2"} << "P0 Z1b P2";
        QTest::newRow("both lost, RGB shows it first") << QStringList{"s0", "r0", "r2", "s2"} << "P0 Z1b P2";
        // One camera a moment behind the other, which lost a frame: the
        // late one's frame is waited for, so the loss is the one camera's.
        QTest::newRow("spectral lost one, RGB a moment behind") << QStringList{"s0", "r0", "s2", "r1", "r2"}
                                                                 << "P0 Z1s P2";
        // Both out, the spectral camera back first: the places neither
        // delivered are both cameras', once the RGB camera is waited out.
        QTest::newRow("both out, spectral back first")
            << QStringList{"s0", "r0", "s3", "s4", "s5", "r4", "r5"} << "P0 Z1b Z2b Z3r P4 P5";
        // The RGB camera silent while the spectral ring gave up the data of
        // a frame that waited: still the RGB camera's loss.
        QTest::newRow("RGB out, waiting frame's data given up")
            << QStringList{"s0", "r0", "s1x", "s2", "s3", "s4", "r4"} << "P0 Z1r Z2r Z3r P4";
        QTest::newRow("a frame without data") << QStringList{"s0", "r0x", "s1x", "r1", "s2", "r2"}
                                              << "Z0d Z1d P2";
        // A frame without data waits for its partner like any other, so
        // the two go together.
        QTest::newRow("no data, partner later") << QStringList{"s0x", "r0", "s1", "r1"} << "Z0d P1";
        // The camera's own loss, named by the camera.
        QTest::newRow("a lost entry") << QStringList{"s0", "r0", "s1", "r1l", "s2", "r2"} << "P0 Z1r P2";
        // The RGB camera silent: each spectral frame waits at most three
        // places, then gets its zero map; frames that come late are let go,
        // and the next whole pair is classified again.
        QTest::newRow("RGB out, then back")
            << QStringList{"s0", "r0", "s1", "s2", "s3", "s4", "s5", "r5", "s6", "r6"}
            << "P0 Z1r Z2r Z3r Z4r P5 P6";
        // The spectral camera silent, the RGB frames' wait bounded too.
        QTest::newRow("spectral out, then back")
            << QStringList{"s0", "r0", "r1", "r2", "r3", "r4", "s4", "r5", "s5"}
            << "P0 Z1s Z2s Z3s P4 P5";
        // A camera that starts counting again is put beside the other's newest.
        QTest::newRow("RGB counts anew")
            << QStringList{"s0", "r0", "s1", "r1", "s2", "s3", "s4", "r2!", "s5", "r3"}
            << "P0 P1 !r+2 Z2r Z3r P4 P5";
        // At the end of a run a frame with no partner to come makes no map.
        QTest::newRow("run ends with a spectral frame alone") << QStringList{"s0", "r0", "s1", "R."} << "P0 -s1e";
        QTest::newRow("run ends with an RGB frame alone") << QStringList{"s0", "r0", "r1", "S."} << "P0 -r1e";
    }
    void places_decide_the_pairs()
    {
        QFETCH(QStringList, arrivals);
        QFETCH(QString, expected);
        std::vector<std::string> a;
        for (const QString& s : arrivals)
            a.push_back(s.toStdString());
        QCOMPARE(QString::fromStdString(run_pairing(a)), expected);
    }

    // The edge of the partner's wait: a spectral frame is held while the
    // spectral camera is fewer than `partner_wait` places ahead, never longer.
    void partner_wait_edge()
    {
        QCOMPARE(QString::fromStdString(run_pairing({"s0", "s1", "s2", "r0"})), QString("P0"));
        QCOMPARE(QString::fromStdString(run_pairing({"s0", "s1", "s2", "s3", "r0"})), QString("Z0r -r0"));
    }

    // Both cameras already past the place when it is looked at (frames that
    // queued while the exchange waited for the classifier).
    void both_past_the_place()
    {
        FramePairing pairing(3);
        CameraQueue s, r;
        s.head = CameraQueue::Head{1};
        r.head = CameraQueue::Head{1};
        s.newest = r.newest = 1;
        const PairDecision d = pairing.next(s, r);
        QCOMPARE(int(d.kind), int(PairDecision::zero_map));
        QCOMPARE(d.place, int64_t(0));
        QCOMPARE(int(d.cause), int(ZeroCause::both_lost));
        QVERIFY(!d.take_spectral && !d.take_rgb);
        QCOMPARE(int(pairing.next(s, r).kind), int(PairDecision::pair));
    }

    // What waits behind a pair: the places both cameras have delivered.
    void places_beyond_count_what_both_cameras_delivered()
    {
        FramePairing pairing(3);
        CameraQueue s, r;
        s.newest = 7;
        r.newest = 4;
        QCOMPARE(pairing.places_beyond(2, s, r), int64_t(2));
        QCOMPARE(pairing.places_beyond(9, s, r), int64_t(0));
        r.newest = -1;   // one camera has sent nothing yet
        QCOMPARE(pairing.places_beyond(2, s, r), int64_t(0));
    }

    void block_ids_count_places_data()
    {
        QTest::addColumn<QList<qulonglong>>("ids");
        QTest::addColumn<QString>("expected");   // index/skipped per ID; R renumbered, D duplicate, B behind
        QTest::newRow("consecutive") << QList<qulonglong>{7, 8, 9} << "0/0 1/0 2/0";
        QTest::newRow("gaps") << QList<qulonglong>{1, 2, 5, 6} << "0/0 1/0 4/2 5/0";
        // Short IDs go from 65535 to 1, never 0.
        QTest::newRow("16-bit wrap") << QList<qulonglong>{65534, 65535, 1, 3} << "0/0 1/0 2/0 4/1";
        QTest::newRow("wrap with the last IDs lost") << QList<qulonglong>{65000, 2} << "0/0 537/536";
        QTest::newRow("64-bit IDs go on past 65535") << QList<qulonglong>{65535, 65536, 65537} << "0/0 1/0 2/0";
        QTest::newRow("counts anew") << QList<qulonglong>{100000, 100001, 5, 6} << "0/0 1/0 2/0R 3/0";
        // A restart from the upper half of the short range is no wrap.
        QTest::newRow("restart from 40000") << QList<qulonglong>{40000, 40001, 1, 2} << "0/0 1/0 2/0R 3/0";
        QTest::newRow("restart from near the top") << QList<qulonglong>{60000, 60001, 1} << "0/0 1/0 2/0R";
        QTest::newRow("duplicate") << QList<qulonglong>{7, 8, 8, 9} << "0/0 1/0 -1/0D 2/0";
        QTest::newRow("duplicate that comes late") << QList<qulonglong>{7, 8, 9, 8} << "0/0 1/0 2/0 -1/0D";
        QTest::newRow("swapped") << QList<qulonglong>{7, 9, 8, 10} << "0/0 2/1 1/0B 3/0";
        QTest::newRow("swapped across the wrap") << QList<qulonglong>{65534, 1, 65535, 2} << "0/0 2/1 1/0B 3/0";
        QTest::newRow("15 behind is late, 16 is a restart") << QList<qulonglong>{100, 120, 105, 104}
                                                            << "0/0 20/19 5/0B 21/0R";
        QTest::newRow("no ID") << QList<qulonglong>{0, 4, 0, 5} << "-1/0 0/0 -1/0 1/0";
    }
    void block_ids_count_places()
    {
        QFETCH(QList<qulonglong>, ids);
        QFETCH(QString, expected);
        BlockCounter counter;
        QStringList got;
        for (qulonglong id : ids) {
            const BlockCounter::Place p = counter.count(id);
            got << QString("%1/%2%3%4%5")
                       .arg(p.index)
                       .arg(p.skipped)
                       .arg(p.renumbered ? "R" : "")
                       .arg(p.duplicate ? "D" : "")
                       .arg(p.behind ? "B" : "");
        }
        QCOMPARE(got.join(' '), expected);
    }
};

QTEST_APPLESS_MAIN(TestFramePairing)
#include "test_frame_pairing.moc"
