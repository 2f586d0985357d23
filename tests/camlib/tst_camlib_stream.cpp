// Stream buffer handling: time-outs, order and block IDs, abort and drain,
// queue limits, allocation failures, closing.

#include <algorithm>
#include <QElapsedTimer>
#include <QtTest>

#include "camlib_rig.h"

class TestStream : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Qt Test calls init() before each data row too, so a fault set by one row is not carried
        // over into the next.
        pvsim::reset();
        stop_encoder_aligned();
    }

    void retrieve_waits_for_the_time_out_data()
    {
        QTest::addColumn<int>("timeout_ms");
        QTest::newRow("0 ms") << 0;
        QTest::newRow("50 ms") << 50;
        QTest::newRow("300 ms") << 300;
    }

    void retrieve_waits_for_the_time_out()
    {
        QFETCH(int, timeout_ms);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(4);
        rig.make_buffers(4);
        rig.start();   // triggered, and the encoder stands still
        // A non-null dummy that is never dereferenced: the nullptr check below then proves that
        // RetrieveBuffer() itself cleared the pointer on a time-out. Starting from nullptr would
        // prove nothing.
        PvBuffer* buffer = reinterpret_cast<PvBuffer*>(&rig);
        PvResult op;
        QElapsedTimer clock;
        clock.start();
        const PvResult r = rig.stream->RetrieveBuffer(&buffer, &op, uint32_t(timeout_ms));
        // Only the lower bound is checked, since a loaded machine may wake up late. For the 0 ms
        // row this holds trivially, and the checks that follow carry the test.
        QVERIFY(clock.elapsed() >= timeout_ms);
        QCOMPARE(r.GetCode(), PvResult::TIMEOUT);
        QVERIFY(buffer == nullptr);
        // A time-out takes nothing out of the queue.
        QCOMPARE(rig.stream->GetQueuedBufferCount(), 4u);
    }

    void buffers_come_back_in_order_with_rising_block_ids()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(8);
        rig.make_buffers(10);
        rig.start();
        // Read before the encoder moves, because the belt positions below are counted from here.
        const int64_t first = pvsim::encoder_position();
        // At four counts per block, 40 counts fill exactly the ten queued buffers.
        pvsim::encoder_advance(40);
        for (int i = 0; i < 10; ++i) {
            PvBuffer* b = nullptr;
            PvResult op;
            QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 2000).IsOK());
            QVERIFY(op.IsOK());
            QCOMPARE(b, rig.buffers[std::size_t(i)].get());   // first queued, first filled
            // Block IDs start at 1, not 0, so the buffer at index 3 carries ID 4 and lies at first
            // + 12.
            QCOMPARE(b->GetBlockID(), uint64_t(i + 1));
            QCOMPARE(b->GetAcquiredSize(), uint32_t(8 * 2048));
            QCOMPARE(pvsim::belt_position(pvsim::spectral_mac, b->GetBlockID()), std::optional<int64_t>(first + 4 * i));
        }
        QCOMPARE(rig.stream->GetQueuedBufferCount(), 0u);
    }

    void abort_then_drain_empties_the_stream()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(4);
        rig.make_buffers(8);
        rig.start();
        QCOMPARE(rig.stream->GetQueuedBufferCount(), 8u);
        // Aborting does not shorten the queue by itself: the buffers still count as queued until
        // each has been retrieved, which is why the loop below has to fetch all eight.
        QVERIFY(rig.stream->AbortQueuedBuffers().IsOK());
        int aborted = 0;
        while (rig.stream->GetQueuedBufferCount() > 0) {
            PvBuffer* b = nullptr;
            PvResult op;
            // Two results are in play: the return value says whether a buffer was handed over, op
            // says how its acquisition ended. An aborted buffer gives OK and ABORTED.
            QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 1000).IsOK());
            QCOMPARE(op.GetCode(), PvResult::ABORTED);
            QCOMPARE(b->GetOperationResult().GetCode(), PvResult::ABORTED);
            // Ends the loop with a failure if the queued count never reaches zero.
            QVERIFY(++aborted <= 8);
        }
        QCOMPARE(aborted, 8);
        PvBuffer* b = nullptr;
        PvResult op;
        // Once drained, the stream reports a plain time-out again and no longer ABORTED.
        QCOMPARE(rig.stream->RetrieveBuffer(&b, &op, 10).GetCode(), PvResult::TIMEOUT);
        // The drained buffers may be queued again.
        QVERIFY(rig.stream->QueueBuffer(rig.buffers[0].get()).IsOK());
    }

    void queued_buffer_maximum_data()
    {
        QTest::addColumn<int>("maximum");
        // -1 leaves the simulator's fault settings at their defaults, for which the test expects a
        // maximum of 64.
        QTest::newRow("default") << -1;
        QTest::newRow("10") << 10;
        QTest::newRow("0") << 0;
    }

    void queued_buffer_maximum()
    {
        QFETCH(int, maximum);
        pvsim::Faults f;
        if (maximum >= 0)
            f.queued_buffer_maximum = uint32_t(maximum);
        pvsim::set_faults(pvsim::spectral_mac, f);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        const uint32_t expected = maximum < 0 ? 64u : uint32_t(maximum);
        QCOMPARE(rig.stream->GetQueuedBufferMaximum(), expected);
        // One buffer more than fits, so the last can be refused. With a maximum of 0 that is a
        // single buffer: the loop does not run and the very first one is refused.
        rig.make_buffers(int(expected) + 1);
        for (uint32_t i = 0; i < expected; ++i)
            QVERIFY(rig.stream->QueueBuffer(rig.buffers[i].get()).IsOK());
        QVERIFY(!rig.stream->QueueBuffer(rig.buffers[expected].get()).IsOK());
    }

    void buffer_cannot_be_queued_twice()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.make_buffers(1);
        QVERIFY(rig.stream->QueueBuffer(rig.buffers[0].get()).IsOK());
        // Queueing a buffer that is still queued gives BUSY. The final count of 1 shows that
        // neither this call nor the null one changed the queue.
        QCOMPARE(rig.stream->QueueBuffer(rig.buffers[0].get()).GetCode(), PvResult::BUSY);
        QVERIFY(!rig.stream->QueueBuffer(nullptr).IsOK());
        QCOMPARE(rig.stream->GetQueuedBufferCount(), 1u);
    }

    void allocation_failures_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<uint32_t>("min_size");
        QTest::addColumn<uint32_t>("size");
        QTest::addColumn<bool>("fails");
        // The arguments are how many allocations fail and the size from which they do. A threshold
        // of 0 catches the 1000 bytes here; in the next row 1000 lies below 1000000 and succeeds
        // although failures are set to go on for ever.
        QTest::newRow("next one") << 1 << 0u << 1000u << true;
        QTest::newRow("only large ones, small") << pvsim::always << 1000000u << 1000u << false;
        QTest::newRow("only large ones, large") << pvsim::always << 1000000u << 12583412u << true;
    }

    void allocation_failures()
    {
        QFETCH(int, count);
        QFETCH(uint32_t, min_size);
        QFETCH(uint32_t, size);
        QFETCH(bool, fails);
        pvsim::fail_allocations(count, min_size);
        PvBuffer b(PvPayloadTypeImage);
        QCOMPARE(b.Alloc(size).IsOK(), !fails);
        // A failed Alloc() leaves an empty buffer, with size 0 and a null data pointer, while the
        // payload type from the constructor stays.
        QCOMPARE(b.GetSize(), fails ? 0u : size);
        QCOMPARE(b.GetDataPointer() == nullptr, fails);
        QCOMPARE(b.GetPayloadType(), PvPayloadTypeImage);
    }

    void unallocated_buffer_comes_back_too_small()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(4);
        // Must come before make_buffers(): the single failure then hits the first buffer, and the
        // second is allocated normally.
        pvsim::fail_allocations(1);
        rig.make_buffers(2);
        QCOMPARE(rig.buffers[0]->GetSize(), 0u);
        rig.start();
        pvsim::encoder_advance(8);
        PvBuffer* b = nullptr;
        PvResult op;
        // The undersized buffer still takes its turn in the queue and comes back with an error in
        // op. It does not block the stream, so the second buffer is filled as usual.
        QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 2000).IsOK());
        QCOMPARE(op.GetCode(), PvResult::BUFFER_TOO_SMALL);
        QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 2000).IsOK());
        QVERIFY(op.IsOK());
    }

    void attached_memory_is_filled_in_place_and_kept()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.trigger_spectral(4);
        const auto payload = uint32_t(rig.device->GetPayloadSize());
        std::vector<uint8_t> memory(payload + 100, 0xAB);
        rig.buffers.push_back(std::make_unique<PvBuffer>(PvPayloadTypeImage));
        PvBuffer& b = *rig.buffers.back();
        QVERIFY(b.Attach(memory.data(), payload + 100).IsOK());
        QCOMPARE(b.GetDataPointer(), memory.data());
        QCOMPARE(b.GetSize(), payload + 100);
        rig.start();
        QCOMPARE(b.Attach(memory.data(), payload).GetCode(), PvResult::BUSY);
        QCOMPARE(b.Detach().GetCode(), PvResult::BUSY);
        pvsim::encoder_advance(8);
        PvBuffer* got = nullptr;
        PvResult op;
        QVERIFY(rig.stream->RetrieveBuffer(&got, &op, 2000).IsOK());
        QVERIFY(op.IsOK());
        QCOMPARE(got, &b);
        // The camera wrote the line into the attached bytes, and only there.
        QVERIFY(std::count(memory.begin(), memory.begin() + payload, uint8_t(0xAB)) < int(payload));
        QVERIFY(std::all_of(memory.begin() + payload, memory.end(), [](uint8_t v) { return v == 0xAB; }));
        QVERIFY(b.Detach().IsOK());
        QVERIFY(b.GetDataPointer() == nullptr);
        QCOMPARE(b.GetSize(), 0u);
        QCOMPARE(b.Attach(nullptr, 10).GetCode(), PvResult::INVALID_PARAMETER);
        rig.buffers.clear();
        // What was attached is the caller's: still there after the buffer.
        QCOMPARE(memory.back(), uint8_t(0xAB));
    }

    void close_gives_buffers_back()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.make_buffers(3);
        rig.queue_all();
        QVERIFY(rig.stream->Close().IsOK());
        QVERIFY(!rig.stream->IsOpen());
        PvBuffer* b = nullptr;
        PvResult op;
        // A closed stream answers NOT_CONNECTED, not TIMEOUT, even though a wait of 1000 ms is
        // allowed.
        QCOMPARE(rig.stream->RetrieveBuffer(&b, &op, 1000).GetCode(), PvResult::NOT_CONNECTED);
        QVERIFY(!rig.stream->QueueBuffer(rig.buffers[0].get()).IsOK());
        // Freed only after Close(), so the counter of buffers freed while queued must stay at 0.
        // The next test frees one with the stream open and expects 1.
        rig.buffers.clear();
        QCOMPARE(pvsim::record(pvsim::spectral_mac).buffers_freed_while_queued, uint64_t(0));
        QCOMPARE(pvsim::record(pvsim::spectral_mac).count(pvsim::EventKind::StreamClose), 1);
    }

    void buffer_deleted_while_queued_is_dropped_and_counted()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.make_buffers(3);
        rig.queue_all();
        // Destroys the first buffer while the stream still has it queued; the stream has to forget
        // it, leaving two.
        rig.buffers.erase(rig.buffers.begin());
        QCOMPARE(rig.stream->GetQueuedBufferCount(), 2u);
        QCOMPARE(pvsim::record(pvsim::spectral_mac).buffers_freed_while_queued, uint64_t(1));
    }
};

QTEST_GUILESS_MAIN(TestStream)
#include "tst_camlib_stream.moc"
