/*
 * Checks the two-slot archive and the thread that saves it. Frames whose contents depend on an id
 * are enqueued, a save writes a mask and a raw file for each slot, and the files are compared with
 * the frames they should hold. The tests cover names, sizes, write order, slot reuse and the
 * messages printed when the file system refuses a write. The thread tests go through the global
 * save_buf_queue, which has to be set before the thread starts and must outlive it. Each semaphore
 * permit asks for one save.
 */
#include "archive_files.h"
#include "pipeline/save_buf.h"
#include "pipeline/save_thread.h"
#include "private_mount.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <vector>

namespace {

constexpr size_t mask_size = 1024 * 1024;

// A selected-band frame and a mask that tell which frame they came from.
struct Frame {
    // A band is 256 * 1024 floats, or 1 MiB, so the 22-band frame takes 22 MiB.
    Frame(int bands, int id) : spec(size_t(bands) * 256 * 1024), mask(mask_size)
    {
        // Values stay from id up to just below id + 1, so frames with different ids share none.
        // For id 1, element 1500 is 1 + 500 / 1000 = 1.5.
        for (size_t i = 0; i < spec.size(); ++i)
            spec[i] = float(id) + float(i % 1000) / 1000.0f;
        // The id shifts the pattern: the first byte is 31 for id 1 and 62 for id 2. The period of
        // 251 does not divide 1024, so rows differ too and a displaced copy shows up.
        for (size_t i = 0; i < mask.size(); ++i)
            mask[i] = char((id * 31 + i) % 251);
    }
    QByteArray spec_bytes() const { return QByteArray(reinterpret_cast<const char*>(spec.data()), int(spec.size() * 4)); }
    QByteArray mask_bytes() const { return QByteArray(mask.data(), int(mask.size())); }
    std::vector<float> spec;
    std::vector<char> mask;
};

// Counts whole lines equal to the given text. The last look after the loop decides the result, so
// a line printed just at the time limit still counts.
bool wait_for_line(StdoutCapture& out, const QString& line, int count, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (out.lines().count(line) < count && t.elapsed() < ms)
        QTest::qWait(10);
    return out.lines().count(line) >= count;
}

}  // namespace

class TestSaveBuf : public QObject {
    Q_OBJECT
private slots:
    // Both rows must give the same mask sizes. Only the raw files grow with the bands.
    void one_save_writes_four_files_data()
    {
        QTest::addColumn<int>("bands");
        QTest::newRow("22 bands") << 22;
        QTest::newRow("3 bands") << 3;
    }
    void one_save_writes_four_files()
    {
        QFETCH(int, bands);
        WorkDir dir;
        SaveBuf buf(bands);
        const Frame a(bands, 1), b(bands, 2);
        buf.enqueue(a.spec.data(), a.mask.data());
        buf.enqueue(b.spec.data(), b.mask.data());
        // Watching starts after the enqueues and before the save, so the list holds just the files
        // that the save closes.
        ClosedFiles closed(dir.path());
        QVERIFY(closed.watching());
        StdoutCapture out;
        // The stamp has whole seconds only. A save at 12:00:05.400 is stamped 12:00:05, earlier
        // than the moment it began, so the lower bound is moved back by one second.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
        QCOMPARE(buf.save(), 0);
        const QDateTime after = QDateTime::currentDateTime();

        const QStringList order = closed.take();
        QCOMPARE(order.size(), 4);
        const QString t = order[0].left(14);
        QVERIFY(QRegularExpression("^\\d{14}$").match(t).hasMatch());
        // Slot 0 is finished before slot 1, and within a slot the mask is closed before the raw
        // file.
        QCOMPARE(order, (QStringList{t + "mask0", t + "buf0.raw", t + "mask1", t + "buf1.raw"}));
        const QDateTime stamp = QDateTime::fromString(t, "yyyyMMddhhmmss");
        QVERIFY(stamp.isValid());
        QVERIFY(stamp >= before && stamp <= after);
        QCOMPARE(archive_files(dir.path()).size(), 4);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(QFileInfo(t + "mask" + QString::number(i)).size(), qint64(1048576));
            QCOMPARE(QFileInfo(t + "buf" + QString::number(i) + ".raw").size(), qint64(bands) * 1048576);
        }
        QCOMPARE(out.lines(), (QStringList{">>> save success", ">>> save success"}));
    }

    void slots_alternate()
    {
        // After A, B, C: slot 0 holds C, slot 1 holds B.
        WorkDir dir;
        SaveBuf buf(2);
        const Frame a(2, 1), b(2, 2), c(2, 3);
        // The third frame overwrites the first: A goes to slot 0, B to slot 1, then C to slot 0
        // again. The count goes on to 3, as it counts frames and not filled slots.
        for (const Frame* f : {&a, &b, &c})
            buf.enqueue(f->spec.data(), f->mask.data());
        QCOMPARE(buf.enqueued(), uint64_t(3));
        StdoutCapture out;
        QCOMPARE(buf.save(), 0);
        const QStringList files = archive_files(dir.path());
        QCOMPARE(files.size(), 4);
        const QString t = files[0].left(14);
        QVERIFY(dir.read(t + "mask0") == c.mask_bytes());
        QVERIFY(dir.read(t + "buf0.raw") == c.spec_bytes());
        QVERIFY(dir.read(t + "mask1") == b.mask_bytes());
        QVERIFY(dir.read(t + "buf1.raw") == b.spec_bytes());
    }

    void the_copy_is_saved_not_later_frames()
    {
        // What a save writes is what the slots held when it began.
        WorkDir dir;
        SaveBuf buf(1);
        const Frame a(1, 1), b(1, 2), c(1, 3);
        buf.enqueue(a.spec.data(), a.mask.data());
        buf.enqueue(b.spec.data(), b.mask.data());
        StdoutCapture out;
        QCOMPARE(buf.save(), 0);
        // This enqueue reuses slot 0, which held A. The file from the save must still hold A.
        buf.enqueue(c.spec.data(), c.mask.data());
        const QString t = archive_files(dir.path()).value(0).left(14);
        QVERIFY(dir.read(t + "buf0.raw") == a.spec_bytes());
        QVERIFY(dir.read(t + "buf1.raw") == b.spec_bytes());
    }

    // When a slot's mask fails, its raw file is not reported as well, and the other slot is still
    // tried. That is why read-only gives two mask lines, while on the full disk slot 0 fails at
    // its raw file and slot 1 at its mask.
    void unwritable_directory_is_reported_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("expected");
        // Names without the time stamp; reasons as the system gives them.
        QTest::newRow("read-only") << int(MountKind::ReadOnly)
                                   << QStringList{"mask0 failed: Read-only file system",
                                                  "mask1 failed: Read-only file system"};
        QTest::newRow("full") << int(MountKind::ReadWrite)
                              << QStringList{"buf0.raw failed: No space left on device",
                                             "mask1 failed: No space left on device"};
    }
    void unwritable_directory_is_reported()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, expected);
        if (!private_mounts_available())
            QSKIP("no private mount namespace here");
        QTemporaryDir mount_point;
        SaveBuf buf(1);
        const Frame a(1, 1);
        buf.enqueue(a.spec.data(), a.mask.data());
        buf.enqueue(a.spec.data(), a.mask.data());
        // 3 << 19 is 1572864 bytes. The first mask takes 1048576 and leaves 524288, half of what
        // each later file needs.
        StdoutCapture out;
        // 1.5 MiB: the first mask fits, nothing after it does.
        const int failed = run_with_tmpfs(mount_point.path(), 3 << 19, MountKind(kind), {}, [&] {
            // 100 cannot be mistaken for a count of failed slots, so a failed directory change
            // shows up as such in the comparison below.
            if (!QDir::setCurrent(mount_point.path()))
                return 100;
            return buf.save();
        });
        // The save returns how many slots failed, here both.
        QCOMPARE(failed, 2);
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 2);
        for (int i = 0; i < 2; ++i) {
            // The expected text is escaped because the dot in the file name and any other special
            // character must match literally. The stamp is matched only as 14 digits.
            QVERIFY2(QRegularExpression("^\\*\\*\\* save \\d{14}" + QRegularExpression::escape(expected[i]) + " \\*\\*\\*$")
                         .match(lines[i])
                         .hasMatch(),
                     qPrintable(lines[i]));
        }
    }

    void save_thread_saves_each_request()
    {
        WorkDir dir;
        SaveBuf buf(1);
        // Set before the thread starts and cleared after the inner scope has destroyed it, so the
        // thread never sees the pointer change.
        save_buf_queue = &buf;
        StdoutCapture out;
        {
            SaveThread thread;
            thread.start();
            thread.save_request.release(1);
            QVERIFY(wait_for_line(out, "acquired!!", 1));
            QCOMPARE(out.lines(), (QStringList{">>> save success", ">>> save success", "acquired!!"}));
            QCOMPARE(archive_files(dir.path()).size(), 4);
            // Requests made before the stop are still saved.
            thread.save_request.release(2);
            // Two requests may still be pending here, so the stop has to let the thread finish
            // them before it ends.
            thread.stop_and_wait();
            QVERIFY(thread.isFinished());
        }
        // One save before the stop and two after give three, with two success lines each. Files
        // are not counted again, since saves within the same second use the same names.
        QCOMPARE(out.lines().count("acquired!!"), 3);
        QCOMPARE(out.lines().count(">>> save success"), 6);
        save_buf_queue = nullptr;
    }

    void idle_save_thread_stops()
    {
        SaveThread thread;
        thread.start();
        QElapsedTimer t;
        t.start();
        // No request is ever made, so the thread has to be woken by the stop itself. The time
        // limit below shows that it does not linger.
        thread.stop_and_wait();
        QVERIFY(thread.isFinished());
        QVERIFY(t.elapsed() < 10000);
    }
};

QTEST_GUILESS_MAIN(TestSaveBuf)
#include "test_save_buf.moc"
