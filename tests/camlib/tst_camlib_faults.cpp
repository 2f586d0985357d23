// The faults of encoder-triggered cameras and of the way to the host: pulses
// a camera does not count or counts twice, buffers duplicated, swapped or
// lost, a camera that restarts its block count, 16-bit block IDs. Each case
// lists the block IDs and belt positions the stream must deliver, worked
// out by hand from how a camera's trigger divider counts.

#include <QtTest>

#include <functional>
#include <thread>

#include "camlib_rig.h"

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(pvsim::Faults)

// Block ID and belt position relative to where acquisition started.
using Delivered = std::vector<std::pair<uint64_t, int64_t>>;
Q_DECLARE_METATYPE(Delivered)

namespace {

Delivered lines(int count, const std::function<int64_t(int)>& position, uint64_t first_block = 1)
{
    Delivered out;
    for (int i = 0; i < count; ++i)
        out.push_back({first_block + uint64_t(i), position(i)});
    return out;
}

Delivered operator+(Delivered a, const Delivered& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

pvsim::Faults fault(const std::function<void(pvsim::Faults&)>& set)
{
    pvsim::Faults f;
    set(f);
    return f;
}

QString text(const Delivered& d)
{
    QStringList out;
    for (const auto& [block, position] : d)
        out << QString("%1@%2").arg(block).arg(position);
    return out.join(' ');
}

}  // namespace

class TestFaults : public QObject {
    Q_OBJECT

    // Retrieves until nothing more comes for `quiet_ms` (and at least
    // `least` were noted), requeueing each buffer, and notes each one's
    // block ID and belt position then.
    static void drain(Rig& rig, const std::string& mac, int64_t start, Delivered& got, std::size_t least = 0,
                      uint32_t quiet_ms = 150)
    {
        for (;;) {
            PvBuffer* b = nullptr;
            PvResult op;
            if (!rig.stream->RetrieveBuffer(&b, &op, got.size() < least ? 5000 : quiet_ms).IsOK())
                return;
            const std::optional<int64_t> at = pvsim::belt_position(mac, b->GetBlockID());
            got.push_back({b->GetBlockID(), at ? *at - start : -1});
            rig.stream->QueueBuffer(b);
        }
    }

    // Pulses in steps the queued buffers can take at once.
    static void run(Rig& rig, const std::string& mac, int64_t start, int pulses, Delivered& got)
    {
        const int step = mac == pvsim::rgb_mac ? 1024 : 128;
        for (int done = 0; done < pulses; done += step) {
            pvsim::encoder_advance(std::min(step, pulses - done));
            drain(rig, mac, start, got);
        }
    }

private slots:
    void init()
    {
        pvsim::reset();
        stop_encoder_aligned();
    }

    void delivered_as_the_fault_makes_it_data()
    {
        QTest::addColumn<std::string>("mac");
        QTest::addColumn<int>("before");   // pulses before the fault is set
        QTest::addColumn<pvsim::Faults>("faults");
        QTest::addColumn<int>("pulses");   // pulses after
        QTest::addColumn<Delivered>("expected");
        QTest::addColumn<int>("lost_in_transport");
        const std::string s = pvsim::spectral_mac, r = pvsim::rgb_mac;
        const pvsim::Faults none;

        // The spectral camera fires on every 4th pulse it counted, from the
        // start's pulse (a multiple of 4).
        QTest::newRow("spectral, no fault") << s << 0 << none << 40 << lines(10, [](int i) { return 4 * i; }) << 0;
        QTest::newRow("spectral misses 1 pulse: every line a pulse later")
            << s << 0 << fault([](auto& f) { f.missed_pulses_next = 1; }) << 41
            << lines(10, [](int i) { return 1 + 4 * i; }) << 0;
        QTest::newRow("spectral misses 256 pulses")
            << s << 0 << fault([](auto& f) { f.missed_pulses_next = 256; }) << 296
            << lines(10, [](int i) { return 256 + 4 * i; }) << 0;
        QTest::newRow("spectral misses 1 pulse mid-run")
            << s << 16 << fault([](auto& f) { f.missed_pulses_next = 1; }) << 24
            << lines(4, [](int i) { return 4 * i; }) + lines(6, [](int i) { return 17 + 4 * i; }, 5) << 0;
        // Pulses 0, 256, 512, ... go uncounted: one pulse more late per 64 lines.
        QTest::newRow("spectral misses 1 pulse in 256")
            << s << 0 << fault([](auto& f) { f.missed_pulse_every = 256; }) << 300
            << lines(75, [](int i) { return 4 * i + 1 + i / 64; }) << 0;
        QTest::newRow("spectral counts 1 pulse twice: later lines a pulse earlier")
            << s << 0 << fault([](auto& f) { f.doubled_pulses_next = 1; }) << 40
            << lines(11, [](int i) { return i == 0 ? 0 : 4 * i - 1; }) << 0;
        QTest::newRow("spectral counts 1 pulse in 256 twice")
            << s << 0 << fault([](auto& f) { f.doubled_pulse_every = 256; }) << 300
            << lines(76, [](int i) { return 4 * i - (i + 63) / 64; }) << 0;
        QTest::newRow("spectral buffer duplicated")
            << s << 0 << fault([](auto& f) { f.duplicate_next = 1; }) << 16
            << Delivered{{1, 0}, {1, 0}, {2, 4}, {3, 8}, {4, 12}} << 0;
        QTest::newRow("spectral buffers swapped")
            << s << 0 << fault([](auto& f) { f.swap_next = 1; }) << 16
            << Delivered{{2, 4}, {1, 0}, {3, 8}, {4, 12}} << 0;
        QTest::newRow("spectral buffers swapped twice")
            << s << 0 << fault([](auto& f) { f.swap_next = 2; }) << 20
            << Delivered{{2, 4}, {1, 0}, {4, 12}, {3, 8}, {5, 16}} << 0;
        QTest::newRow("spectral buffers lost in transport")
            << s << 0 << fault([](auto& f) { f.transport_lost_next = 2; }) << 24
            << lines(4, [](int i) { return 8 + 4 * i; }, 3) << 2;
        QTest::newRow("spectral camera restarts its count at 1")
            << s << 12 << fault([](auto& f) { f.restart_block_id = 1; }) << 12
            << lines(3, [](int i) { return 4 * i; }) + lines(3, [](int i) { return 12 + 4 * i; }) << 0;
        QTest::newRow("spectral 16-bit IDs wrap to 1")
            << s << 0 << fault([](auto& f) { f.short_block_ids = true; f.restart_block_id = 65534; }) << 16
            << Delivered{{65534, 0}, {65535, 4}, {1, 8}, {2, 12}} << 0;
        QTest::newRow("spectral 64-bit IDs go on")
            << s << 0 << fault([](auto& f) { f.restart_block_id = 65534; }) << 16
            << Delivered{{65534, 0}, {65535, 4}, {65536, 8}, {65537, 12}} << 0;

        // The RGB camera: a frame of 1024 lines, one per pulse it counted.
        QTest::newRow("rgb, no fault") << r << 0 << none << 3072 << lines(3, [](int i) { return 1024 * i; }) << 0;
        QTest::newRow("rgb misses 1 pulse")
            << r << 0 << fault([](auto& f) { f.missed_pulses_next = 1; }) << 3073
            << lines(3, [](int i) { return 1 + 1024 * i; }) << 0;
        QTest::newRow("rgb misses 1024 pulses")
            << r << 0 << fault([](auto& f) { f.missed_pulses_next = 1024; }) << 4096
            << lines(3, [](int i) { return 1024 + 1024 * i; }) << 0;
        // Pulses 0, 1024, ... uncounted: each frame spans 1025 pulses.
        QTest::newRow("rgb misses 1 pulse in 1024")
            << r << 0 << fault([](auto& f) { f.missed_pulse_every = 1024; }) << 4096
            << lines(3, [](int i) { return 1 + 1025 * i; }) << 0;
        // Two lines of pulse 0: each frame after spans a pulse less.
        QTest::newRow("rgb counts 1 pulse twice")
            << r << 0 << fault([](auto& f) { f.doubled_pulses_next = 1; }) << 3072
            << lines(3, [](int i) { return i == 0 ? 0 : 1024 * i - 1; }) << 0;
        QTest::newRow("rgb 16-bit IDs wrap to 1")
            << r << 0 << fault([](auto& f) { f.short_block_ids = true; f.restart_block_id = 65535; }) << 3072
            << Delivered{{65535, 0}, {1, 1024}, {2, 2048}} << 0;
    }

    void delivered_as_the_fault_makes_it()
    {
        QFETCH(std::string, mac);
        QFETCH(int, before);
        QFETCH(pvsim::Faults, faults);
        QFETCH(int, pulses);
        QFETCH(Delivered, expected);
        QFETCH(int, lost_in_transport);
        Rig rig;
        QVERIFY(rig.connect(mac));
        const bool rgb = mac == pvsim::rgb_mac;
        if (rgb)
            rig.trigger_rgb();
        else
            rig.trigger_spectral(8);
        rig.make_buffers(rgb ? 4 : 48);
        rig.start();
        const int64_t start = pvsim::encoder_position();
        Delivered got;
        run(rig, mac, start, before, got);
        pvsim::set_faults(mac, faults);
        run(rig, mac, start, pulses, got);
        drain(rig, mac, start, got, expected.size(), 300);   // a slow camera thread, and nothing more
        QVERIFY2(got == expected, qPrintable("got      " + text(got) + "\nexpected " + text(expected)));
        QCOMPARE(pvsim::record(mac).buffers_lost_in_transport, uint64_t(lost_in_transport));
        // the counts ran down
        const pvsim::Faults left = pvsim::faults(mac);
        QCOMPARE(left.missed_pulses_next, 0);
        QCOMPARE(left.doubled_pulses_next, 0);
        QCOMPARE(left.duplicate_next, 0);
        QCOMPARE(left.swap_next, 0);
        QCOMPARE(left.transport_lost_next, 0);
        QVERIFY(!left.restart_block_id);
        rig.stop_and_drain();
    }

    // No next buffer comes after the stop: the one held back comes then.
    void a_buffer_held_back_comes_at_the_stop()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(8);
        rig.make_buffers(4);
        pvsim::Faults f;
        f.swap_next = 1;
        pvsim::set_faults(pvsim::spectral_mac, f);
        rig.start();
        pvsim::encoder_advance(4);
        PvBuffer* b = nullptr;
        PvResult op;
        QCOMPARE(rig.stream->RetrieveBuffer(&b, &op, 300).GetCode(), PvResult::TIMEOUT);
        rig.params->ExecuteCommand("AcquisitionStop");
        QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 3000).IsOK());
        QVERIFY(op.IsOK());
        QCOMPARE(b->GetBlockID(), uint64_t(1));
        QCOMPARE(rig.stop_and_drain(), 3);
    }

    // A buffer held back is the stream's until it comes: freeing it or
    // aborting is safe, and the queue counts it.
    void a_buffer_held_back_is_counted_and_aborted()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(8);
        rig.make_buffers(2);
        pvsim::Faults f;
        f.swap_next = 1;
        pvsim::set_faults(pvsim::spectral_mac, f);
        rig.start();
        pvsim::encoder_advance(4);
        QTest::qWait(200);
        QCOMPARE(rig.stream->GetQueuedBufferCount(), uint32_t(2));
        rig.stream->AbortQueuedBuffers();
        PvBuffer* b = nullptr;
        PvResult op;
        QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 1000).IsOK());
        QVERIFY(op.IsOK());   // the held one, whole
        QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 1000).IsOK());
        QCOMPARE(op.GetCode(), PvResult::ABORTED);
        QCOMPARE(rig.stream->GetQueuedBufferCount(), uint32_t(0));
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_camlib_faults.moc"
