// Loading ./white and ./black at start-up and on request: good files,
// missing, short and long ones, things that are not files (a directory, a
// named pipe, a device), and the references the line processing then
// corrects with. One camera serves every case: loading
// touches only the files and the camera's buffers.

#include "camera_fixture.h"
#include "pipe_reader_release.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <fstream>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One row is 1024 floats of 4 bytes, hence 4096 bytes; 614400 bytes are 150 rows for the two
// regions together.
constexpr int reference_bytes = two_regions_height * 4096;   // 614400

// Gives the raw bytes of count equal floats in the machine's own byte order. QByteArray copies
// them, so the result outlives the local vector.
QByteArray floats(int count, float value)
{
    std::vector<float> v(size_t(count), value);
    return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size() * sizeof(float)));
}

// 3000 and 100 differ from each other and from the neutral values 4095 and 0, so swapped files or
// a wrongly used neutral reference show up in the comparison.
const QByteArray good_white = floats(two_regions_height * 1024, 3000.0f);
const QByteArray good_black = floats(two_regions_height * 1024, 100.0f);
const QByteArray missing;                 // null: no file
// Markers for what is put in the file's place instead of content.
const QByteArray directory = "<dir>";
const QByteArray named_pipe = "<fifo>";
const QByteArray huge = "<sparse 1 GiB>";
const QByteArray link_to_good = "<link to a good file>";
const QByteArray link_to_device = "<link to /dev/null>";
// This is 1073741824, the byte count that the expected message for the oversized file spells out.
constexpr qint64 huge_bytes = qint64(1) << 30;

// Puts one kind of object under the given name. A QVERIFY that fails here marks the test as failed
// but returns only from this helper, so the calling test carries on.
void place(const WorkDir& dir, const QString& name, const QByteArray& content, const QByteArray& good)
{
    // The check is isNull(), not isEmpty(): QByteArray("") in the "black empty" row is empty but
    // not null and must still produce a file of 0 bytes.
    if (content.isNull())
        return;
    const QByteArray path = QDir(dir.path()).filePath(name).toLocal8Bit();
    if (content == directory) {
        QDir(dir.path()).mkdir(name);
    } else if (content == named_pipe) {
        // Opening a pipe for reading blocks until someone opens it for writing, which is why
        // loading() sets up a PipeReaderRelease for this case.
        QVERIFY(::mkfifo(path.constData(), 0644) == 0);
    } else if (content == huge) {
        // A hole, not a gigabyte on the disk.
        QFile file(QString::fromLocal8Bit(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(huge_bytes));
    } else if (content == link_to_good) {
        // The good bytes go to a second name and the link takes the expected one, so the load
        // succeeds only if it judges the target of the link and not the link itself.
        dir.write(name + ".real", good);
        QVERIFY(::symlink((path + ".real").constData(), path.constData()) == 0);
    } else if (content == link_to_device) {
        // The device would read as an empty file. The matching row expects the complaint about the
        // kind of file, so the kind has to be checked before the length.
        QVERIFY(::symlink("/dev/null", path.constData()) == 0);
    } else {
        dir.write(name, content);
    }
}

// Bytes this process has read through read() and friends so far.
qint64 bytes_read_so_far()
{
    // The file is a list of "key: value" pairs, which the loop reads two at a time. The rchar
    // counter also includes reads served from the page cache.
    std::ifstream io("/proc/self/io");
    std::string key;
    qint64 value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    // Reached if the file cannot be opened or has no such key; the caller checks for a negative
    // value before relying on the difference.
    return -1;
}

// The shape is compared first because an empty matrix has no differing element and would otherwise
// pass. The values are compared exactly, which suits references that are copied or set, not
// computed.
bool all_equal(const cv::Mat& m, float value)
{
    return m.rows == two_regions_height && m.cols == 1024 && cv::countNonZero(m != value) == 0;
}

// Runs one frame of lines of a constant count through the line processing
// and gives the smallest and largest reflectance it produced.
std::pair<float, float> reflectance_of(uint16_t count)
{
    // One line covers all rows of both regions, 150 x 1024 counts. Feeding the same line
    // frame_lines times completes exactly one frame.
    std::vector<uint16_t> line(size_t(two_regions_height) * 1024, count);
    for (int i = 0; i < frame_lines; ++i)
        spectral_frames->process_line(reinterpret_cast<const uint8_t*>(line.data()), 0, 0, 0);
    PublishedFrame frame;
    // NAN makes each later comparison with the expected value false, so a frame that did not
    // arrive or lost its data fails the test without a separate check.
    if (!spectral_frames->ring().take(frame) || frame.dropped())
        return {NAN, NAN};
    const float* r = reinterpret_cast<const float*>(frame.data);
    // The frame holds 1024 floats for each entry of valid in each line; all of them are searched.
    const size_t n = size_t(frame_lines) * valid.size() * 1024;
    const auto [low, high] = std::minmax_element(r, r + n);
    // The two iterators point into the frame's slot, so the values are copied out before the slot
    // is released for reuse.
    std::pair<float, float> out{*low, *high};
    spectral_frames->ring().release(frame);
    return out;
}

}  // namespace

// The camera is brought up once and stays up for all rows, so each load has to replace whatever
// references the row before it left behind.
class TestReferenceFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        pvsim::reset();
        apply_camera_settings();
        QVERIFY(bring_up_spectral_camera());
    }
    void init() { pvsim::reset(); }
    void cleanupTestCase() { release_camera_globals(); }

    // A row names what lies in place of each file, the value each reference must then hold
    // throughout, and the complaints in order. The two files are judged separately: a bad white
    // becomes 4095 and a bad black 0, while the good one of the pair keeps its own content.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("white_file");
        QTest::addColumn<QByteArray>("black_file");
        QTest::addColumn<float>("white");
        QTest::addColumn<float>("black");
        QTest::addColumn<QStringList>("problems");

        const QString neutral = "; a neutral reference is used ***";
        QTest::newRow("both good") << good_white << good_black << 3000.0f << 100.0f << QStringList();
        QTest::newRow("white missing")
            << missing << good_black << 4095.0f << 100.0f
            << QStringList{"*** ./white cannot be read (open: No such file or directory)" + neutral};
        QTest::newRow("black a directory")
            << good_white << directory << 3000.0f << 0.0f
            << QStringList{"*** ./black is not a regular file (a directory)" + neutral};
        QTest::newRow("white a named pipe")
            << named_pipe << good_black << 4095.0f << 100.0f
            << QStringList{"*** ./white is not a regular file (a named pipe)" + neutral};
        QTest::newRow("black a link to a device")
            << good_white << link_to_device << 3000.0f << 0.0f
            << QStringList{"*** ./black is not a regular file (a character device)" + neutral};
        QTest::newRow("white a link to a good file") << link_to_good << good_black << 3000.0f << 100.0f << QStringList();
        QTest::newRow("white of 1 GiB")
            << huge << good_black << 4095.0f << 100.0f
            << QStringList{"*** ./white holds 1073741824 bytes where 614400 belong to the current regions" + neutral};
        // 25 floats of 4 bytes give the 100 bytes named in the message.
        QTest::newRow("black short")
            << good_white << floats(25, 7.0f) << 3000.0f << 0.0f
            << QStringList{"*** ./black holds 100 bytes where 614400 belong to the current regions" + neutral};
        QTest::newRow("black empty")
            << good_white << QByteArray("") << 3000.0f << 0.0f
            << QStringList{"*** ./black holds 0 bytes where 614400 belong to the current regions" + neutral};
        // One float too many, 614400 + 4 bytes, is already refused: the length has to match
        // exactly and the surplus is not cut off.
        QTest::newRow("white longer than the regions")
            << (good_white + floats(1, 7.0f)) << good_black << 4095.0f << 100.0f
            << QStringList{"*** ./white holds 614404 bytes where 614400 belong to the current regions" + neutral};
        QTest::newRow("both missing")
            << missing << missing << 4095.0f << 0.0f
            << QStringList{"*** ./white cannot be read (open: No such file or directory)" + neutral,
                           "*** ./black cannot be read (open: No such file or directory)" + neutral};
    }

    // Loads the same files twice, first through the start-up path and then through the operator's
    // request, and after each load checks the messages, the stored references and the reflectance
    // calculated from them.
    void loading()
    {
        QFETCH(QByteArray, white_file);
        QFETCH(QByteArray, black_file);
        QFETCH(float, white);
        QFETCH(float, black);
        QFETCH(QStringList, problems);
        // Ties the size of the generated files to the constant and so to the 614400 in the
        // expected messages.
        QCOMPARE(good_white.size(), reference_bytes);
        WorkDir dir;
        place(dir, "white", white_file, good_white);
        place(dir, "black", black_file, good_black);
        // Releases a load that would block on a pipe, so such a fault fails
        // the test instead of hanging it.
        std::unique_ptr<PipeReaderRelease> release;
        if (white_file == named_pipe)
            release = std::make_unique<PipeReaderRelease>(QDir(dir.path()).filePath("white").toStdString());
        const bool ok = problems.isEmpty();
        const float count = 2000;
        // With both good files this is (2000 - 100) / (3000 - 100), about 0.655; with both missing
        // it is 2000 / 4095, about 0.488. The tiny addend keeps the divisor from being zero and is
        // too small to change these results.
        const float expected = (count - black) / ((white - black) + 1e-8f);

        // At start-up.
        {
            StdoutCapture out;
            QCOMPARE(camera->init_calibration_load(), ok ? 0 : -1);
            // The start-up load prints one line on success and otherwise only the complaints,
            // without the per-file success lines that the requested load adds.
            QCOMPARE(out.lines(), ok ? QStringList{">>> load calibration init success! >>> "} : problems);
        }
        QVERIFY(all_equal(camera->white, white));
        QVERIFY(all_equal(camera->black, black));
        auto [low, high] = reflectance_of(uint16_t(count));
        // If the smallest and the largest value both lie within 0.00001 of the expected one, all
        // values between them do too.
        QVERIFY2(std::abs(low - expected) < 1e-5f && std::abs(high - expected) < 1e-5f,
                 qPrintable(QString("%1..%2, expected %3").arg(low).arg(high).arg(expected)));

        // On request, after other references were in use.
        camera->white.setTo(1.0f);
        camera->black.setTo(1.0f);
        // Puts the overwritten references into use for the line processing as well. Without this
        // the second reflectance check could pass on what the start-up load had left there.
        camera->publish_references();
        QSignalSpy finished(camera, &Camera::send_calibration_finished_message);
        StdoutCapture out;
        camera->load_calibration();
        QStringList lines = {">>> loading calibration file......"};
        // Finds the complaint about one file by its prefix. The space after the name ends the
        // match, and a null string means the file was accepted.
        auto problem_with = [&](const QString& file) {
            for (const QString& p : problems)
                if (p.startsWith("*** ./" + file + " "))
                    return p;
            return QString();
        };
        // The requested load reports white before black, one line each, whether or not the file
        // was good.
        for (const QString file : {"white", "black"}) {
            const QString p = problem_with(file);
            lines << (p.isEmpty() ? ">>> " + file + " file loaded successfully! >>>" : p);
        }
        lines << (ok ? ">>> load calibration finished! >>> "
                     : "*** load calibration failed; neutral references used for what was missing ***");
        QCOMPARE(out.lines(), lines);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(camera->last_load_ok, ok);
        QVERIFY(all_equal(camera->white, white));
        QVERIFY(all_equal(camera->black, black));
        // The test publishes nothing between the load and this frame, so the correct reflectance
        // shows that load_calibration() itself hands the new references to the line processing.
        std::tie(low, high) = reflectance_of(uint16_t(count));
        QVERIFY2(std::abs(low - expected) < 1e-5f && std::abs(high - expected) < 1e-5f,
                 qPrintable(QString("%1..%2, expected %3").arg(low).arg(high).arg(expected)));
        // The helper exists only in the named pipe row. Had it been needed to free a blocked load,
        // the results above could still look right, so it is asked explicitly.
        if (release)
            QVERIFY2(!release->released(), "a load blocked on the named pipe");
    }

    // A huge reference is refused without being read: the loads read about
    // the good file's bytes, not the gigabyte, and never hold it in memory.
    void a_huge_file_is_not_read()
    {
        WorkDir dir;
        place(dir, "white", huge, good_white);
        place(dir, "black", good_black, good_black);
        StdoutCapture out;
        // Taken after the files are in place, so the difference covers the two loads and the few
        // bytes spent on reading the counter itself.
        const qint64 before = bytes_read_so_far();
        QVERIFY(before >= 0);
        QCOMPARE(camera->init_calibration_load(), -1);
        camera->load_calibration();
        // Two loads of the good black file come to 1228800 bytes. The limit below is twice that,
        // 2457600, which leaves room for small reads but is far below one gigabyte.
        const qint64 read = bytes_read_so_far() - before;
        rusage usage;
        QCOMPARE(::getrusage(RUSAGE_SELF, &usage), 0);
        // Linux gives ru_maxrss in KiB. It is the peak since the process started, so memory used
        // by earlier tests counts as well.
        const qint64 peak_bytes = qint64(usage.ru_maxrss) * 1024;
        qInfo("FIGURE huge reference: bytes read %lld for two loads, peak resident %lld MiB", read,
              peak_bytes >> 20);
        // Two loads of the good black file: 2 x 614400 bytes.
        QVERIFY2(read < 4 * reference_bytes, qPrintable(QString::number(read)));
        // Half of the file's size is 512 MiB; holding the whole file in memory even once would
        // exceed it.
        QVERIFY2(peak_bytes < huge_bytes / 2, qPrintable(QString::number(peak_bytes)));
        // One complaint from each of the two loads.
        QCOMPARE(out.lines().filter("*** ./white holds 1073741824 bytes where 614400").size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestReferenceFiles)
#include "tst_reference_files.moc"
