#include "pipeline/fifo_io.h"

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t message_bytes = 4096;

uint8_t pattern(size_t i) { return uint8_t(7 + i % 251); }

// Injected into the poll of one descriptor: a hang-up with nothing to read,
// as the kernel may report for a moment.
std::atomic<int> momentary_hang_ups{0};
std::atomic<int> hang_up_fd{-1};

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout_ms)
{
    using Poll = int (*)(pollfd*, nfds_t, int);
    static const Poll real_poll = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
    if (count > 0 && fds[0].fd == hang_up_fd && momentary_hang_ups > 0) {
        --momentary_hang_ups;
        for (nfds_t k = 0; k < count; ++k)
            fds[k].revents = 0;
        fds[0].revents = POLLHUP;
        return 1;
    }
    return real_poll(fds, count, timeout_ms);
}

class TestFifoIo : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { ignore_sigpipe(); }

    // Polling a pipe while its writer's open is half done may report a
    // hang-up for a moment, without data. The read must wait for the bytes
    // all the same: the writer is there.
    void momentary_hang_up_with_the_writer_there_is_waited_out()
    {
        QTemporaryDir dir;
        const std::string path = dir.filePath("mask.fifo").toStdString();
        QCOMPARE(ensure_fifo(path), FifoCheck::created);
        const int fd = open_fifo_reader(path);
        QVERIFY(fd >= 0);
        const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(w >= 0);
        std::vector<uint8_t> message(message_bytes);
        for (size_t i = 0; i < message_bytes; ++i)
            message[i] = pattern(i);
        momentary_hang_ups = 1;
        hang_up_fd = fd;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (momentary_hang_ups > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            write_fully(w, message.data(), message.size(), stop, 10000);
            ::close(w);
        });
        std::vector<uint8_t> buf(message_bytes);
        size_t got = 0;
        const IoResult r = read_until(fd, buf.data(), message_bytes, got, stop, 10000);
        momentary_hang_ups = 0;
        writer.join();
        hang_up_fd = -1;
        ::close(fd);
        QCOMPARE(int(r), int(IoResult::done));
        QVERIFY(buf == message);
    }

    // A writer that really closes early still ends the read, with what it wrote.
    void writer_closing_early_ends_the_read_data()
    {
        QTest::addColumn<int>("written");
        QTest::newRow("nothing written") << 0;
        QTest::newRow("half written") << int(message_bytes / 2);
    }
    void writer_closing_early_ends_the_read()
    {
        QFETCH(int, written);
        QTemporaryDir dir;
        const std::string path = dir.filePath("mask.fifo").toStdString();
        QCOMPARE(ensure_fifo(path), FifoCheck::created);
        const int fd = open_fifo_reader(path);
        QVERIFY(fd >= 0);
        const std::vector<uint8_t> bytes(size_t(written), 0x5a);
        const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        QVERIFY(w >= 0);
        std::atomic<bool> stop{false};
        QCOMPARE(int(write_fully(w, bytes.data(), bytes.size(), stop, 10000)), int(IoResult::done));
        ::close(w);
        std::vector<uint8_t> buf(message_bytes);
        size_t got = 0;
        QCOMPARE(int(read_until(fd, buf.data(), message_bytes, got, stop, 10000)), int(IoResult::peer_gone));
        QCOMPARE(got, size_t(written));
        ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestFifoIo)
#include "test_fifo_io.moc"
