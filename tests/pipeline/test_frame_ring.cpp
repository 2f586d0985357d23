#include "pipeline/frame_ring.h"

#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

static void fill(FrameRing& ring, uint8_t value)
{
    std::memset(ring.fill_buffer(), value, ring.slot_bytes());
}

class TestFrameRing : public QObject {
    Q_OBJECT
private slots:
    void frames_come_in_order_with_their_data()
    {
        FrameRing ring(64, 3);
        for (uint8_t v = 1; v <= 3; ++v) {
            fill(ring, v);
            ring.publish();
        }
        for (uint64_t n = 0; n < 3; ++n) {
            PublishedFrame f;
            QVERIFY(ring.take(f));
            QCOMPARE(f.sequence, n);
            QVERIFY(!f.dropped());
            QCOMPARE(f.data[0], uint8_t(n + 1));
            QCOMPARE(f.data[63], uint8_t(n + 1));
            ring.release(f);
        }
        PublishedFrame none;
        QVERIFY(!ring.take(none));
    }

    // Nobody takes frames: what waits is capped by the slots, the freshest
    // frames keep their data, the older ones stay in the sequence as dropped
    // entries.
    void full_ring_keeps_the_freshest_frames_in_sequence()
    {
        FrameRing ring(16, 2);
        for (uint8_t v = 1; v <= 5; ++v) {
            fill(ring, v);
            QVERIFY(!ring.publish().dropped());
        }
        QCOMPARE(ring.dropped_count(), uint64_t(3));
        std::vector<int> seen;  // data byte, -1 for a dropped entry
        PublishedFrame f;
        uint64_t expected = 0;
        while (ring.take(f)) {
            QCOMPARE(f.sequence, expected++);
            seen.push_back(f.dropped() ? -1 : f.data[15]);
            ring.release(f);
        }
        QCOMPARE(seen, (std::vector<int>{-1, -1, -1, 4, 5}));
        // Released slots are used again.
        fill(ring, 9);
        QVERIFY(!ring.publish().dropped());
    }

    // A frame the exchange holds is never taken from it; with every slot
    // held, the new frame itself is dropped.
    void held_frames_keep_their_data()
    {
        FrameRing ring(16, 2);
        fill(ring, 1);
        ring.publish();
        fill(ring, 2);
        ring.publish();
        PublishedFrame first, second;
        QVERIFY(ring.take(first));
        QVERIFY(ring.take(second));
        fill(ring, 3);
        QVERIFY(ring.publish().dropped());
        QCOMPARE(first.data[0], uint8_t(1));
        QCOMPARE(second.data[0], uint8_t(2));
        ring.release(first);
        fill(ring, 4);
        QVERIFY(!ring.publish().dropped());
        QCOMPARE(second.data[0], uint8_t(2));
        ring.release(second);
    }

    void new_run_discards_unpaired_frames_and_restarts_numbering()
    {
        FrameRing ring(16, 4);
        fill(ring, 1);
        ring.publish();
        fill(ring, 2);
        ring.publish();
        QCOMPARE(ring.begin_run(), 2);
        QCOMPARE(ring.waiting_count(), 0);
        fill(ring, 3);
        PublishedFrame published = ring.publish();
        QCOMPARE(published.sequence, uint64_t(0));
        PublishedFrame f;
        QVERIFY(ring.take(f));
        QCOMPARE(f.data[0], uint8_t(3));
        QCOMPARE(f.run, published.run);
        ring.release(f);
        // All four slots are free again: four frames fit without a drop.
        for (int i = 0; i < 4; ++i) {
            fill(ring, 4);
            QVERIFY(!ring.publish().dropped());
        }
    }

    void pinned_frame_is_not_overwritten()
    {
        FrameRing ring(16, 2);
        fill(ring, 7);
        ring.publish();
        PublishedFrame pinned;
        QVERIFY(ring.pin_newest(pinned));
        PublishedFrame taken;
        QVERIFY(ring.take(taken));
        ring.release(taken);
        // The exchange released it, but the display still holds it: the next
        // frames share the other slot, the older of them dropped.
        fill(ring, 8);
        ring.publish();
        fill(ring, 9);
        QVERIFY(!ring.publish().dropped());
        QCOMPARE(pinned.data[0], uint8_t(7));
        PublishedFrame f;
        QVERIFY(ring.take(f));
        QVERIFY(f.dropped());
        QVERIFY(ring.take(f));
        QCOMPARE(f.data[0], uint8_t(9));
        ring.release(f);
        ring.unpin(pinned);
        fill(ring, 10);
        QVERIFY(!ring.publish().dropped());
    }

    // Warming writes the free slots only: a frame waiting for the exchange
    // and one the display holds keep their bytes, and every slot still takes
    // frames afterwards.
    void warming_leaves_held_frames_alone()
    {
        FrameRing ring(32, 4);
        fill(ring, 6);
        ring.publish();
        PublishedFrame pinned;
        QVERIFY(ring.pin_newest(pinned));
        PublishedFrame f;
        QVERIFY(ring.take(f));
        ring.release(f);               // only the display holds it now
        fill(ring, 5);
        ring.publish();
        PublishedFrame held;
        QVERIFY(ring.take(held));      // the exchange holds it
        fill(ring, 9);
        ring.publish();
        fill(ring, 9);
        ring.publish();
        QVERIFY(ring.take(f));
        ring.release(f);               // free again, with 9s in it
        const uint8_t* freed = f.data;
        fill(ring, 4);                 // into the lowest free slot: the one just freed
        ring.publish();
        QVERIFY(ring.take(f));         // the second 9s frame, in the last slot
        ring.release(f);
        freed = f.data;
        // Now: the display's frame, the exchange's, one waiting, one free.
        ring.warm_free_slots();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(pinned.data), 32), QByteArray(32, 6));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(held.data), 32), QByteArray(32, 5));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(freed), 32), QByteArray(32, 0));
        QVERIFY(ring.take(f));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(f.data), 32), QByteArray(32, 4));
        ring.release(f);
        ring.release(held);
        ring.unpin(pinned);
        for (int i = 0; i < 4; ++i) {
            fill(ring, uint8_t(20 + i));
            QVERIFY(!ring.publish().dropped());
        }
    }

    // The display's newest frame is never one whose slot went to a new fill.
    // Frames written into lent slots are published where they were written,
    // under the same cap as filled ones, and the source always gets a slot
    // back for the one it gave.
    void lent_slots_carry_frames_in_place_under_the_same_cap()
    {
        FrameRing ring(16, 2, 3);
        std::deque<uint8_t*> lent;
        for (int i = 0; i < 3; ++i)
            lent.push_back(ring.lend_slot());
        QVERIFY(std::set<uint8_t*>(lent.begin(), lent.end()).size() == 3 && !std::count(lent.begin(), lent.end(), nullptr));
        QVERIFY(ring.lend_slot() == nullptr);  // no more than lendable
        std::vector<const uint8_t*> written;
        for (uint8_t v = 1; v <= 5; ++v) {
            std::memset(lent.front(), v, 16);
            written.push_back(lent.front());
            QVERIFY(ring.is_lent(lent.front()));
            QVERIFY(!ring.publish_lent(lent.front()).dropped());
            QVERIFY(!ring.is_lent(written.back()));
            lent.pop_front();
            lent.push_back(ring.lend_slot());
            QVERIFY(lent.back() != nullptr);
        }
        std::vector<int> seen;  // data byte, -1 for a dropped entry
        PublishedFrame f;
        while (ring.take(f)) {
            seen.push_back(f.dropped() ? -1 : f.data[15]);
            if (!f.dropped())
                QCOMPARE(f.data, written[f.sequence]);
            ring.release(f);
        }
        QCOMPARE(seen, (std::vector<int>{-1, -1, -1, 4, 5}));
        QCOMPARE(ring.dropped_count(), uint64_t(3));
    }

    // Every frame slot held by the exchange and the display: the new frame
    // itself is dropped, and its slot is lent again, the held frames intact.
    void lent_frame_is_dropped_when_every_slot_is_held_elsewhere()
    {
        FrameRing ring(16, 1, 1);
        uint8_t* a = ring.lend_slot();
        std::memset(a, 1, 16);
        ring.publish_lent(a);
        PublishedFrame held, pinned;
        QVERIFY(ring.take(held));
        QVERIFY(ring.pin_newest(pinned));
        uint8_t* b = ring.lend_slot();
        QVERIFY(b && b != a);
        std::memset(b, 2, 16);
        QVERIFY(ring.publish_lent(b).dropped());
        QCOMPARE(ring.lend_slot(), b);
        QCOMPARE(held.data, a);
        QCOMPARE(held.data[15], uint8_t(1));
        ring.release(held);
        ring.unpin(pinned);
        // Free again: the next frame written keeps its data.
        std::memset(b, 3, 16);
        QVERIFY(!ring.publish_lent(b).dropped());
    }

    void returned_slot_is_lent_again()
    {
        FrameRing ring(16, 1, 1);
        uint8_t* a = ring.lend_slot();
        QVERIFY(ring.lend_slot() == nullptr);
        ring.return_lent(a);
        QVERIFY(!ring.is_lent(a));
        QVERIFY(ring.lend_slot() != nullptr);
        // A frame slot is never lent: the ring's own frames keep their room.
        FrameRing copying(16, 1);
        QVERIFY(copying.lend_slot() == nullptr);
        fill(copying, 1);
        QVERIFY(!copying.publish().dropped());
    }

    void newest_frame_is_not_pinned_once_reclaimed()
    {
        FrameRing ring(16, 1);
        fill(ring, 1);
        ring.publish();
        std::memset(ring.fill_buffer(), 2, 8);  // reclaims the only slot
        PublishedFrame pinned;
        QVERIFY(!ring.pin_newest(pinned));
    }

    // A fill watched while it grows: its final bytes as the producer tells
    // them, its end (published or given up), and its slot kept from every
    // later fill until the watcher lets go.
    void watched_fill_data()
    {
        QTest::addColumn<bool>("published");
        QTest::newRow("published") << true;
        QTest::newRow("given up") << false;
    }
    void watched_fill()
    {
        QFETCH(bool, published);
        FrameRing ring(64, 2);
        FillWatch w;
        QVERIFY(!ring.watch_fill(w));   // nothing filled yet
        std::memset(ring.fill_buffer(), 7, 16);
        QVERIFY(!ring.watch_fill(w));   // nothing told final
        ring.note_filled(16, 5, false);
        QVERIFY(ring.watch_fill(w));
        QCOMPARE(w.place, int64_t(5));
        QCOMPARE(w.data[15], uint8_t(7));
        size_t filled = 0;
        QCOMPARE(ring.fill_state(w, filled), FrameRing::FillState::filling);
        QCOMPARE(filled, size_t(16));
        ring.note_filled(48, 5, false);
        ring.wait_fill(w, 48, 0);
        QCOMPARE(ring.fill_state(w, filled), FrameRing::FillState::filling);
        QCOMPARE(filled, size_t(48));
        if (published) {
            ring.place_fill(5, false);
            const PublishedFrame f = ring.publish();
            QCOMPARE(f.fill, w.serial);
            QCOMPARE(ring.fill_state(w, filled), FrameRing::FillState::published);
            QCOMPARE(filled, size_t(64));
            PublishedFrame taken;
            QVERIFY(ring.take(taken));
            ring.release(taken);
        } else {
            ring.abandon_fill();
            QCOMPARE(ring.fill_state(w, filled), FrameRing::FillState::given_up);
        }
        // Two more fills go into other memory while the watched slot is held.
        for (int n = 0; n < 2; ++n) {
            uint8_t* next = ring.fill_buffer();
            QVERIFY(next != w.data);
            std::memset(next, 9, 64);
            ring.abandon_fill();
        }
        QCOMPARE(w.data[15], uint8_t(7));
        ring.end_watch(w);
        QCOMPARE(ring.fill_state(w, filled), FrameRing::FillState::given_up);
    }

    void abandoned_fill_frees_its_slot()
    {
        FrameRing ring(16, 1);
        fill(ring, 1);
        ring.abandon_fill();
        fill(ring, 2);
        QVERIFY(!ring.publish().dropped());
    }

    // A producer much faster than the consumer, filling its frames or, as a
    // camera does, writing them into lent slots it holds in a queue of its
    // own: every frame the consumer sees is whole and from one publication,
    // in order; the rest are counted as dropped.
    void fast_producer_never_tears_a_frame_data()
    {
        QTest::addColumn<int>("lendable");  // 0: frames are filled, not lent
        QTest::newRow("filled") << 0;
        QTest::newRow("written in lent slots") << 4;
    }

    void fast_producer_never_tears_a_frame()
    {
        QFETCH(int, lendable);
        const size_t bytes = 1 << 16;
        FrameRing ring(bytes, 3, lendable);
        const int frames = 2000;
        std::atomic<int> published{0};
        std::atomic<bool> starved{false};
        std::thread producer([&] {
            std::deque<uint8_t*> lent;
            for (int i = 0; i < lendable; ++i)
                lent.push_back(ring.lend_slot());
            for (int n = 0; n < frames; ++n) {
                uint8_t* buffer = lendable ? lent.front() : ring.fill_buffer();
                for (size_t i = 0; i < bytes; i += 4096)
                    std::memset(buffer + i, n & 0xff, 4096);
                if (lendable) {
                    ring.publish_lent(buffer);
                    lent.pop_front();
                    lent.push_back(ring.lend_slot());
                    starved = starved || !lent.back();
                    if (!lent.back())
                        break;
                } else {
                    ring.publish();
                }
                ++published;
            }
        });
        uint64_t expected = 0, whole = 0, dropped = 0;
        bool torn = false;
        while (expected < uint64_t(frames) && !starved) {
            PublishedFrame f;
            if (!ring.take(f)) {
                std::this_thread::yield();
                continue;
            }
            if (f.sequence != expected++) {
                torn = true;
                break;
            }
            if (f.dropped()) {
                ++dropped;
                continue;
            }
            const uint8_t first = f.data[0];
            if (first != uint8_t(f.sequence & 0xff))
                torn = true;
            for (size_t i = 0; i < bytes && !torn; ++i)
                torn = f.data[i] != first;
            if (whole % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++whole;
            ring.release(f);
        }
        producer.join();
        QVERIFY(!starved);
        QVERIFY(!torn);
        QCOMPARE(whole + dropped, uint64_t(frames));
        QCOMPARE(ring.dropped_count(), dropped);
    }
};

QTEST_APPLESS_MAIN(TestFrameRing)
#include "test_frame_ring.moc"
