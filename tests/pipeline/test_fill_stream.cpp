#include "pipeline/fill_stream.h"

#include <QTest>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t frame_bytes = 256 * 1024;

// Reads exactly n bytes or gives up after a generous wait.
std::vector<uint8_t> read_bytes(int fd, size_t n)
{
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (got.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0)
            break;
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

struct Pipe {
    Pipe()
    {
        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        read_fd = fds[0];
        write_fd = fds[1];
        ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        if (read_fd >= 0)
            ::close(read_fd);
        ::close(write_fd);
    }
    int read_fd = -1, write_fd = -1;
};

}  // namespace

class TestFillStream : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { ignore_sigpipe(); }

    // How a fill ends decides what the reader gets: the whole frame, or what
    // was filled followed by zeros.
    void frame_goes_out_while_it_is_filled_data()
    {
        QTest::addColumn<bool>("abandoned");
        QTest::addColumn<bool>("discarded_by_new_run");
        QTest::newRow("published") << false << false;
        QTest::newRow("abandoned by a stop") << true << false;
        QTest::newRow("published, then discarded by a new run") << false << true;
    }
    void frame_goes_out_while_it_is_filled()
    {
        QFETCH(bool, abandoned);
        QFETCH(bool, discarded_by_new_run);
        FrameRing ring(frame_bytes, 2);
        Pipe pipe;
        std::atomic<bool> stop{false};
        uint8_t* fill = ring.fill_buffer();
        const size_t half = frame_bytes / 2;
        std::memset(fill, 7, half);
        ring.note_filled(half);
        auto streamed = std::async(std::launch::async,
                                   [&] { return stream_fill(ring, std::nullopt, pipe.write_fd, stop, 5000); });
        // The first half arrives before the frame is complete.
        const std::vector<uint8_t> first = read_bytes(pipe.read_fd, half);
        QCOMPARE(first, std::vector<uint8_t>(half, 7));
        uint64_t published_fill = 0;
        if (abandoned) {
            ring.abandon_fill();
        } else {
            std::memset(fill + half, 9, frame_bytes - half);
            if (discarded_by_new_run) {
                // The stream has not seen the publication yet when the run ends.
                ring.publish();
                ring.begin_run();
            } else {
                published_fill = ring.publish().fill;
            }
        }
        const std::vector<uint8_t> rest = read_bytes(pipe.read_fd, frame_bytes - half);
        QCOMPARE(int(rest.size()), int(frame_bytes - half));
        const StreamResult r = streamed.get();
        if (published_fill) {
            QCOMPARE(int(r.end), int(StreamEnd::published));
            QCOMPARE(r.fill, published_fill);
            QCOMPARE(rest, std::vector<uint8_t>(frame_bytes - half, 9));
        } else if (abandoned) {
            QCOMPARE(int(r.end), int(StreamEnd::spoiled));
            QCOMPARE(rest, std::vector<uint8_t>(frame_bytes - half, 0));
        } else {
            // Either the stream saw the frame published and sent its bytes,
            // or it saw it gone and sent zeros: the reader has a whole frame.
            QVERIFY(r.end == StreamEnd::published || r.end == StreamEnd::spoiled);
        }
        // The watch let go of the slot: once the queue is empty, both slots
        // take frames again.
        PublishedFrame waiting;
        while (ring.take(waiting))
            ring.release(waiting);
        for (int i = 0; i < 2; ++i) {
            ring.fill_buffer();
            QVERIFY(!ring.publish().dropped());
        }
    }

    // A frame that arrives whole (one camera buffer copied into its slot) is
    // watched from its first piece when the stream was asked before it came.
    void stream_waits_for_the_fill_to_begin()
    {
        FrameRing ring(frame_bytes, 2);
        Pipe pipe;
        std::atomic<bool> stop{false};
        auto streamed = std::async(std::launch::async, [&] {
            return stream_fill(ring, std::nullopt, pipe.write_fd, stop, 60000, {}, 60000);
        });
        // Asked before the fill begins.
        QTRY_COMPARE_WITH_TIMEOUT(ring.fill_start_waiters(), 1, 10000);
        const size_t half = frame_bytes / 2;
        uint8_t* fill = ring.fill_buffer();
        std::memset(fill, 3, half);
        ring.note_filled(half);
        // Arrives while the frame is still half filled.
        QCOMPARE(read_bytes(pipe.read_fd, half), std::vector<uint8_t>(half, 3));
        std::memset(fill + half, 4, frame_bytes - half);
        const uint64_t published = ring.publish().fill;
        QCOMPARE(read_bytes(pipe.read_fd, frame_bytes - half), std::vector<uint8_t>(frame_bytes - half, 4));
        const StreamResult r = streamed.get();
        QCOMPARE(int(r.end), int(StreamEnd::published));
        QCOMPARE(r.fill, published);
    }

    // The wait for a fill to begin ends without one when a frame is
    // published some other way, when it is stopped, or when its time is up.
    void wait_for_a_fill_ends_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("a frame published into scratch (no free slot)") << 0;
        QTest::newRow("stop requested") << 1;
        QTest::newRow("the wait is up") << 2;
    }
    void wait_for_a_fill_ends()
    {
        QFETCH(int, how);
        FrameRing ring(frame_bytes, 1);
        Pipe pipe;
        std::atomic<bool> stop{false};
        PublishedFrame held;
        if (how == 0) {
            ring.fill_buffer();
            ring.publish();
            QVERIFY(ring.take(held));  // the only slot stays held
        }
        auto streamed = std::async(std::launch::async, [&] {
            return stream_fill(ring, std::nullopt, pipe.write_fd, stop, 60000, {}, how == 2 ? 30 : 60000);
        });
        if (how == 0) {
            ring.fill_buffer();
            ring.publish();
        } else if (how == 1) {
            stop = true;
        }
        QVERIFY(streamed.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        const StreamResult r = streamed.get();
        QCOMPARE(int(r.end), int(StreamEnd::none));
        QCOMPARE(r.start_waited_out, how == 2);
        pollfd pfd{pipe.read_fd, POLLIN, 0};
        QCOMPARE(::poll(&pfd, 1, 0), 0);  // nothing was written
    }

    void nothing_to_stream_data()
    {
        QTest::addColumn<int>("situation");
        QTest::newRow("nothing being filled") << 0;
        QTest::newRow("a published frame waits to be taken") << 1;
        QTest::newRow("the fill belongs to another run") << 2;
        QTest::newRow("the fill has no slot (dropped)") << 3;
    }
    void nothing_to_stream()
    {
        QFETCH(int, situation);
        FrameRing ring(frame_bytes, 1);
        Pipe pipe;
        std::atomic<bool> stop{false};
        std::optional<uint64_t> run;
        if (situation == 1) {
            ring.fill_buffer();
            ring.publish();
            ring.fill_buffer();
        } else if (situation == 2) {
            ring.fill_buffer();
            run = 5;
        } else if (situation == 3) {
            ring.fill_buffer();
            ring.publish();  // holds the only slot
            PublishedFrame f;
            QVERIFY(ring.take(f));
            ring.fill_buffer();
        }
        QCOMPARE(int(stream_fill(ring, run, pipe.write_fd, stop, 5000).end), int(StreamEnd::none));
        pollfd pfd{pipe.read_fd, POLLIN, 0};
        QCOMPARE(::poll(&pfd, 1, 0), 0);  // nothing was written
    }

    void reader_gone_or_stop_ends_the_stream_data()
    {
        QTest::addColumn<bool>("reader_gone");
        QTest::newRow("the reader closed its end") << true;
        QTest::newRow("stop requested") << false;
    }
    void reader_gone_or_stop_ends_the_stream()
    {
        QFETCH(bool, reader_gone);
        FrameRing ring(frame_bytes, 1);
        Pipe pipe;
        std::atomic<bool> stop{false};
        ring.fill_buffer();
        ring.note_filled(frame_bytes / 4);
        auto streamed = std::async(std::launch::async,
                                   [&] { return stream_fill(ring, std::nullopt, pipe.write_fd, stop, 60000); });
        QTest::qWait(100);
        if (reader_gone) {
            ::close(pipe.read_fd);
            pipe.read_fd = -1;
            ring.note_filled(frame_bytes);  // more to send finds no reader
        } else {
            stop = true;
        }
        QVERIFY(streamed.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        const StreamResult r = streamed.get();
        QCOMPARE(int(r.end), int(StreamEnd::failed));
        QCOMPARE(int(r.io), int(reader_gone ? IoResult::peer_gone : IoResult::stopped));
    }
};

QTEST_GUILESS_MAIN(TestFillStream)
#include "test_fill_stream.moc"
