#include "pipeline/shared_frames.h"

#include <QTest>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(std::string)

// The notices as the kit and the classifier stand-in read them (their
// texts written out here, not made by the code under test).
class TestSharedFrames : public QObject {
    Q_OBJECT
private slots:
    void texts_are_the_described_lines()
    {
        QCOMPARE(shared_request_text(), std::string("shared-frames 1\n"));
        QCOMPARE(link_notice_text({"/dev/shm/a", 8192, "/dev/shm/b", 4096, "/dev/shm/m"}),
                 std::string("shared 1 /dev/shm/a 8192 /dev/shm/b 4096 /dev/shm/m\n"));
        QCOMPARE(pair_notice_text({12, 0, 12587008}), std::string("pair 12 0 12587008\n"));
        QCOMPARE(done_note_text(18446744073709551615ull), std::string("done 18446744073709551615\n"));
    }

    void notes_that_are_not_whole_are_refused_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<bool>("whole");
        QTest::newRow("done") << std::string("done 7\n") << true;
        QTest::newRow("no newline") << std::string("done 7") << false;
        QTest::newRow("two notes") << std::string("done 7\ndone 8\n") << false;
        QTest::newRow("more after") << std::string("done 7\nx") << false;
        QTest::newRow("leading zero") << std::string("done 07\n") << false;
        QTest::newRow("sign") << std::string("done +7\n") << false;
        QTest::newRow("two spaces") << std::string("done  7\n") << false;
        QTest::newRow("other word") << std::string("dune 7\n") << false;
        QTest::newRow("too large") << std::string("done 99999999999999999999\n") << false;
        QTest::newRow("empty") << std::string("") << false;
    }
    void notes_that_are_not_whole_are_refused()
    {
        QFETCH(std::string, text);
        QFETCH(bool, whole);
        QCOMPARE(parse_done_note(text).has_value(), whole);
        if (whole)
            QCOMPARE(*parse_done_note(text), uint64_t(7));
    }

    void notices_are_read_back_whole_or_not_at_all()
    {
        auto link = parse_link_notice("shared 1 /dev/shm/a 8192 /dev/shm/b 4096 /dev/shm/m\n");
        QVERIFY(link);
        QCOMPARE(link->spectral_file, std::string("/dev/shm/a"));
        QCOMPARE(link->rgb_bytes, uint64_t(4096));
        QCOMPARE(link->mask_file, std::string("/dev/shm/m"));
        QVERIFY(!parse_link_notice("shared 2 /dev/shm/a 8192 /dev/shm/b 4096 /dev/shm/m\n"));
        QVERIFY(!parse_link_notice("shared 1 relative 8192 /dev/shm/b 4096 /dev/shm/m\n"));
        auto pair = parse_pair_notice("pair 3 1048576 0\n");
        QVERIFY(pair);
        QCOMPARE(pair->spectral_offset, uint64_t(1048576));
        QVERIFY(!parse_pair_notice("pair 3 1048576\n"));
        QVERIFY(is_shared_request("shared-frames 1\n"));
        QVERIFY(!is_shared_request("shared-frames 1\nshared-frames 1\n"));
    }

    // The area's file: for the owner and its group as asked whatever the
    // umask, one name in its life, never one that exists, gone when it goes.
    void the_area_is_named_once_and_its_name_goes_with_it()
    {
        char dir[] = "/dev/shm/test-shared-frames-XXXXXX";
        QVERIFY(::mkdtemp(dir));
        const mode_t old_mask = ::umask(0077);
        std::string path;
        {
            SharedArea area(dir, 3 * 4096, 0640);
            ::umask(old_mask);
            QVERIFY2(area.ok(), area.error().c_str());
            path = area.name();
            QVERIFY(path.rfind(std::string(dir) + "/", 0) == 0);
            QCOMPARE(area.name(), path);
            struct stat st {};
            QCOMPARE(::lstat(path.c_str(), &st), 0);
            QVERIFY(S_ISREG(st.st_mode));
            QCOMPARE(int(st.st_mode & 0777), 0640);
            QCOMPARE(int64_t(st.st_size), int64_t(3 * 4096));
            // What the area holds is what the file holds.
            area.base()[4096] = 42;
            int fd = ::open(path.c_str(), O_RDONLY);
            char c = 0;
            QCOMPARE(::pread(fd, &c, 1, 4096), ssize_t(1));
            ::close(fd);
            QCOMPARE(int(c), 42);
            QCOMPARE(area.offset_of(area.base() + 4096, 8192), std::optional<uint64_t>(4096));
            QVERIFY(!area.offset_of(area.base() + 4097, 8192));
            QVERIFY(!area.offset_of(dir, 1));
            area.unname();
            QCOMPARE(::access(path.c_str(), F_OK), -1);
            QVERIFY(area.name().empty());   // once only
        }
        QCOMPARE(::rmdir(dir), 0);   // nothing left in it
    }

    void a_directory_without_room_is_said_not_thrown()
    {
        SharedArea area("/nonexistent-directory", 4096, 0640);
        QVERIFY(!area.ok());
        QVERIFY(area.error().find("/nonexistent-directory") != std::string::npos);
        QVERIFY(area.name().empty());
    }
};

QTEST_GUILESS_MAIN(TestSharedFrames)
#include "test_shared_frames.moc"
