#include "pipeline/fifo_io.h"
#include "stdout_capture.h"

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

    // A new pipe is for the owner and group whatever the umask: a classifier
    // under another account of the group must write the masks.
    void a_new_pipe_is_for_owner_and_group_data()
    {
        QTest::addColumn<int>("umask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 077") << 077;
        QTest::newRow("umask 000") << 0;
    }
    void a_new_pipe_is_for_owner_and_group()
    {
        QFETCH(int, umask);
        QTemporaryDir dir;
        const std::string path = dir.filePath("img.fifo").toStdString();
        const mode_t saved = ::umask(mode_t(umask));
        const FifoCheck check = ensure_fifo(path);
        ::umask(saved);
        QCOMPARE(int(check), int(FifoCheck::created));
        struct stat st {};
        QCOMPARE(::lstat(path.c_str(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
        QCOMPARE(int(st.st_mode & 07777), 0660);
        QCOMPARE(int(ensure_fifo(path)), int(FifoCheck::ok));
    }

    // A pipe someone else made, or anyone may write, could feed the valves
    // masks of a stranger's: refused, with how to mend it.
    void a_pipe_another_user_can_feed_is_refused_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");   // -1: this program's user
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("line");
        QTest::newRow("ours, owner only") << 0600 << -1 << int(FifoCheck::ok) << "";
        QTest::newRow("ours, group may write") << 0660 << -1 << int(FifoCheck::ok) << "";
        QTest::newRow("ours, readable by all") << 0644 << -1 << int(FifoCheck::ok) << "";
        QTest::newRow("ours, every user may write") << 0666 << -1 << int(FifoCheck::open_to_others)
            << "*** %1 may be written by every user and is not used: chmod o-w %1 (or remove it, and the program makes it anew) ***";
        QTest::newRow("ours, others write only") << 0602 << -1 << int(FifoCheck::open_to_others)
            << "*** %1 may be written by every user and is not used: chmod o-w %1 (or remove it, and the program makes it anew) ***";
        QTest::newRow("another user's, private") << 0600 << 65534 << int(FifoCheck::foreign_owner)
            << "*** %1 belongs to user 65534, not to this program's user or root, and is not used: remove it (rm %1) and the program makes it anew ***";
    }
    void a_pipe_another_user_can_feed_is_refused()
    {
        QFETCH(int, mode);
        QFETCH(int, owner);
        QFETCH(int, expected);
        QFETCH(QString, line);
        QTemporaryDir dir;
        const std::string path = dir.filePath("mask.fifo").toStdString();
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
        QCOMPARE(::chmod(path.c_str(), mode_t(mode)), 0);
        if (owner >= 0) {
            if (::geteuid() != 0)
                QSKIP("only root can give a pipe to another user");
            QCOMPARE(::lchown(path.c_str(), uid_t(owner), gid_t(-1)), 0);
        }
        StdoutCapture out;
        QCOMPARE(int(ensure_fifo(path)), expected);
        const QStringList printed = out.lines();
        if (line.isEmpty())
            QCOMPARE(printed, QStringList());
        else
            QCOMPARE(printed, QStringList{line.arg(QString::fromStdString(path))});
    }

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
