#include "settings/atomic_file.h"
#include "settings/settings_files.h"
#include "stdout_capture.h"
#include "private_mount.h"
#include "work_dir.h"

#include "settings/system_record.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTest>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Lamp seconds, password and running seconds, one per line; the save writes the same order.
static const QByteArray old_counters = "3600\n1234\n7200\n";

// Both counters differ from old_counters while the password stays the same, so a saved file reads
// "99\n1234\n100\n" and cannot be mistaken for the old one.
static SystemFile new_counters()
{
    SystemFile f;
    f.lamp_seconds = 99;
    f.password = "1234";
    f.run_seconds = 100;
    return f;
}

// Looks at the top directory alone, so a test that writes into a subdirectory has to list that one
// itself.
static QStringList leftovers(const WorkDir& dir)
{
    return QDir(dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden);
}

// The part after "unreadable-" is not known beforehand, so tests find the kept file by pattern and
// then read it under the name found.
static QStringList kept_files(const WorkDir& dir, const QString& name)
{
    return QDir(dir.path()).entryList({name + ".unreadable-*"}, QDir::Files | QDir::Hidden);
}

static const QByteArray good_parameter = "120.5\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n";
// What a save of good_parameter's record writes.
static const QByteArray good_parameter_saved =
    "120.500000\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n";

// Has the signature of fsync so that it can stand in for it through directory_sync, and sets errno
// as a real failed sync would.
static int failing_sync(int)
{
    errno = EIO;
    return -1;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. On
// failure the result is mode_t(-1), which no masked mode can equal, so a missing file fails the
// comparison.
static mode_t mode_of(const QString& path)
{
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

Q_DECLARE_METATYPE(std::string)

class TestSettingsFiles : public QObject {
    Q_OBJECT
private slots:
    // The new text has 12 bytes and the old one 15. Writing over the old bytes without cutting the
    // file would leave a stray "00\n" at the end, which the exact comparison catches.
    void save_replaces_whole_file()
    {
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        QVERIFY(save_system_file("./sys_parameter", new_counters()));
        QCOMPARE(dir.read("sys_parameter"), QByteArray("99\n1234\n100\n"));
        QVERIFY(leftovers(dir).isEmpty());
    }

    // The fourteenth line is accepted silently on load and dropped on save, and 1.25 comes back
    // with six decimals.
    void parameter_round_trip_keeps_thirteen_lines()
    {
        WorkDir dir;
        dir.write("parameter", "1.25\n1\n2\n3\n4\n0,10\n0\n1\n2\n5\n3\n4\n6\nextra\n");
        StdoutCapture out;
        ParameterRecord r = load_parameter_file("./parameter");
        QVERIFY(out.text().isEmpty());
        QVERIFY(save_parameter_file("./parameter", r));
        QCOMPARE(dir.read("parameter"), QByteArray("1.250000\n1\n2\n3\n4\n0,10\n0\n1\n2\n5\n3\n4\n6\n"));
    }

    void missing_files_report_one_line_each()
    {
        WorkDir dir;
        StdoutCapture out;
        // Both loads must return a usable record even without a file, so the defaults are checked
        // below along with the messages.
        ParameterRecord r = load_parameter_file("./parameter");
        SystemFile s = load_system_file("./sys_parameter");
        QStringList lines = out.lines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("*** ./parameter: missing"));
        QVERIFY(lines[1].startsWith("*** ./sys_parameter: missing"));
        QCOMPARE(r.mroi, std::string("0,224"));
        QCOMPARE(s.lamp_seconds, 0u);
        QCOMPARE(s.run_seconds, 0u);
    }

    void stray_bytes_keep_the_counters_data()
    {
        QTest::addColumn<QByteArray>("content");
        // In these rows the junk comes after the third line feed, so the three useful lines are
        // whole and the rest must not spoil them.
        QTest::newRow("DOS end-of-file mark") << QByteArray("7200\n1234\n10800\n\x1a");
        QTest::newRow("NUL bytes") << QByteArray("7200\n1234\n10800\n") + QByteArray(300, '\0');
        QTest::newRow("NUL bytes after a line feed of their own") << QByteArray("7200\n1234\n10800\n") + QByteArray(7, '\0') + "\n";
        // 3 << 20 is 3 MiB, three times the read limit. The useful lines lie at the very start,
        // before the cut.
        QTest::newRow("over 1 MiB") << QByteArray("7200\n1234\n10800\n") + QByteArray(3 << 20, '\0');
    }
    void stray_bytes_keep_the_counters()
    {
        QFETCH(QByteArray, content);
        WorkDir dir;
        dir.write("sys_parameter", content);
        StdoutCapture out;
        // Starts as the opposite of the expected value, so the check fails if the loader leaves it
        // untouched.
        bool known = false;
        SystemFile s = load_system_file("./sys_parameter", &known);
        QCOMPARE(s.lamp_seconds, 7200u);
        QCOMPARE(QString::fromStdString(s.password), QString("1234"));
        QCOMPARE(s.run_seconds, 10800u);
        QVERIFY(known);
        const QStringList lines = out.lines();
        // 1 << 20 is 1048576, the limit named in the message. Going over it is reported even
        // though the values were read; the smaller rows must print nothing.
        if (content.size() > (1 << 20)) {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].startsWith("*** ./sys_parameter: larger than 1048576 bytes"), qPrintable(lines[0]));
        } else {
            QCOMPARE(lines, QStringList());
        }
    }

    void line_cut_by_the_limit_is_not_read()
    {
        WorkDir dir;
        dir.write("sys_parameter", "7200\n" + QByteArray(2 << 20, '1') + "\n10800\n");
        StdoutCapture out;
        bool known = true;
        SystemFile s = load_system_file("./sys_parameter", &known);
        QCOMPARE(s.lamp_seconds, 7200u);
        QVERIFY(!known);
        QCOMPARE(s.run_seconds, 0u);
        QCOMPARE(out.lines().size(), 2);
        QVERIFY(out.lines()[1].startsWith("*** to open the settings page again: "));
    }

    void stray_bytes_keep_the_parameters_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("reported");
        QTest::newRow("DOS end-of-file mark") << good_parameter + "\x1a" << false;
        QTest::newRow("NUL bytes") << good_parameter + QByteArray(4096, '\0') << false;
        QTest::newRow("control byte in a later line") << good_parameter + "\x01\x02\n\x7f\n" << false;
        // Two bytes repeated 1048576 times make 2 MiB, so this is the row that goes over the limit
        // and expects a message.
        QTest::newRow("over 1 MiB") << good_parameter + QByteArray("x\n").repeated(1 << 20) << true;
    }
    void stray_bytes_keep_the_parameters()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, reported);
        WorkDir dir;
        dir.write("parameter", content);
        StdoutCapture out;
        ParameterRecord r = load_parameter_file("./parameter");
        QCOMPARE(r.explosure, 120.5f);
        QCOMPARE(r.encoder, 7);
        QCOMPARE(r.mroi, std::string("0,100,200,50"));
        QCOMPARE(r.valid, std::string("10,10,3"));
        QCOMPARE(r.threshold, 16);
        QCOMPARE(r.padding, 150);
        // int(reported) turns the flag into the expected number of lines, 0 or 1.
        QCOMPARE(out.lines().size(), int(reported));
        // Saving the record read writes the thirteen lines back.
        out.clear();
        QVERIFY(save_parameter_file("./parameter", r));
        QCOMPARE(dir.read("parameter"), good_parameter_saved);
    }

    void unusable_exposure_line_data()
    {
        QTest::addColumn<QByteArray>("line");
        // 1e39 fits a double but lies above the largest float, about 3.4e38, so the range has to
        // be judged for float.
        QTest::newRow("beyond float") << QByteArray("1e39");
        QTest::newRow("infinity") << QByteArray("inf");
        QTest::newRow("not a number") << QByteArray("nan");
    }
    void unusable_exposure_line()
    {
        QFETCH(QByteArray, line);
        WorkDir dir;
        dir.write("parameter", line + good_parameter.mid(good_parameter.indexOf('\n')));
        StdoutCapture out;
        ParameterRecord r = load_parameter_file("./parameter");
        // A bad exposure falls back to 100 by itself; the other lines keep their values from the
        // file.
        QCOMPARE(r.explosure, 100.0f);
        QCOMPARE(r.encoder, 7);
        QCOMPARE(r.padding, 150);
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("*** ./parameter: the exposure line is no usable number"), qPrintable(lines[0]));
    }

    void lists_read_piece_by_piece()
    {
        WorkDir dir;
        dir.write("parameter", "100\n1\n0\n0\n1\n0, ,100\n0\n0\n0\n10,x,30\n8\n8\n0\n");
        StdoutCapture out;
        ParameterRecord r = load_parameter_file("./parameter");
        QCOMPARE(out.lines(), QStringList());
        QCOMPARE(r.mroi, std::string("0, ,100"));
        QCOMPARE(r.valid, std::string("10,x,30"));
        // An unreadable piece becomes 0 instead of vanishing, so later numbers keep their
        // position: 100 stays third here, as 30 does in the band list.
        QCOMPARE(parse_int_list(r.mroi), (std::vector<int>{0, 0, 100}));
        QCOMPARE(parse_int_list(r.valid), (std::vector<int>{10, 0, 30}));
    }

    // A short file stands for three lines, the missing ones empty: an empty
    // entry opens the page when line 2 is missing. A file not read whole is
    // kept aside before a new one takes its name, an empty one too, and the
    // password line is written back as it was read.
    void short_counters_are_kept_aside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("opens");  // the entry that opens the page
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("all NUL bytes") << QByteArray(4096, '\0') << "" << QByteArray("0\n\n0\n");
        QTest::newRow("one line") << QByteArray("7200\n") << "" << QByteArray("7200\n\n0\n");
        QTest::newRow("empty") << QByteArray("") << "" << QByteArray("0\n\n0\n");
        QTest::newRow("counters unreadable") << QByteArray("x\n1234\ny\n") << "1234" << QByteArray("0\n1234\n0\n");
    }
    void short_counters_are_kept_aside()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, opens);
        QFETCH(QByteArray, written);
        WorkDir dir;
        dir.write("sys_parameter", content);
        StdoutCapture out;
        SystemRecord record;
        bool known = false;
        SystemFile loaded = load_system_file("./sys_parameter", &known);
        QVERIFY(known);
        take_system_file(record, loaded, known);
        QVERIFY(password_matches(record, opens.toStdString()));
        QCOMPARE(password_matches(record, "1234"), opens == "1234");
        QStringList lines = out.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("*** ./sys_parameter: "), qPrintable(lines[0]));
        QVERIFY(!lines[0].contains("locked"));

        out.clear();
        QVERIFY(save_system_file("./sys_parameter", system_file_of(record)));
        QCOMPARE(dir.read("sys_parameter"), written);
        const QStringList kept = kept_files(dir, "sys_parameter");
        QCOMPARE(kept.size(), 1);
        QCOMPARE(dir.read(kept[0]), content);
        lines = out.lines();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0], "*** ./sys_parameter was not read whole; its old content is kept as ./" + kept[0] + " ***");
        QVERIFY(password_matches(record, opens.toStdString()));

        // Once a readable file is in place, later writes keep nothing more.
        out.clear();
        record.lamp_seconds = 5;
        QVERIFY(save_system_file("./sys_parameter", system_file_of(record)));
        QCOMPARE(kept_files(dir, "sys_parameter").size(), 1);
        QCOMPARE(out.lines(), QStringList());
    }

    void short_parameter_file_is_kept_aside()
    {
        WorkDir dir;
        dir.write("parameter", "55.5\n3\n");
        StdoutCapture out;
        ParameterRecord r = load_parameter_file("./parameter");
        QVERIFY(save_parameter_file("./parameter", r));
        const QStringList kept = kept_files(dir, "parameter");
        QCOMPARE(kept.size(), 1);
        QCOMPARE(dir.read(kept[0]), QByteArray("55.5\n3\n"));
        // The two lines that were there are kept, 55.5 and 3. The other eleven are defaults, among
        // them "0,224" for the MROI, band 0, and 8 for both thresholds.
        QCOMPARE(dir.read("parameter"), QByteArray("55.500000\n3\n0\n0\n1\n0,224\n0\n0\n0\n0\n8\n8\n0\n"));
    }

    // A file there but unreadable: the page stays locked for this run, the
    // console says how to recover, and a rewrite carries an empty line 2,
    // which the keypad can type, never a marker it cannot.
    void unreadable_counters_lock_this_run_only()
    {
        WorkDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sys_parameter"));
        StdoutCapture out;
        bool known = true;
        SystemRecord record;
        const SystemFile loaded = load_system_file("./sys_parameter", &known);
        take_system_file(record, loaded, known);
        QVERIFY(!known);
        QVERIFY(!password_matches(record, ""));
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("*** ./sys_parameter: cannot be read ("), qPrintable(lines[0]));
        QVERIFY(lines[0].endsWith(", the settings page stays locked for this run ***"));
        QCOMPARE(lines[1], QString("*** to open the settings page again: make ./sys_parameter readable, or remove it "
                                   "(a missing file opens the page on an empty entry); the next stop or lamp reset "
                                   "writes it anew with an empty password line ***"));
        record.lamp_seconds = 3600;
        record.run_seconds = 7200;
        QCOMPARE(join_lines(format_system_lines(system_file_of(record))), std::string("3600\n\n7200\n"));
        QVERIFY(!password_matches(record, ""));
    }

    // A file kept aside by a move (no hard links here) whose rewrite then
    // fails is back under its own name, with its bytes.
    void a_moved_file_comes_back_when_the_rewrite_fails()
    {
        if (!private_mounts_available())
            QSKIP("needs a private mount namespace (root)");
        QTemporaryDir mount_point;
        const std::string dir = mount_point.path().toStdString();
        QTemporaryFile log;
        QVERIFY(log.open());
        const std::string log_path = log.fileName().toStdString();
        int status = run_with_tmpfs(mount_point.path(), 16 * 1024, MountKind::ReadWrite, {}, [&] {
            const std::string path = dir + "/sys_parameter";
            FILE* f = std::fopen(path.c_str(), "w");
            std::fputs("7200\n", f);
            std::fclose(f);
            if (!std::freopen(log_path.c_str(), "w", stdout))
                return 20;
            load_system_file(path);
            file_link = [](const char*, const char*) { errno = EPERM; return -1; };
            // The disk is full: no new file can be written.
            std::string filler(64 * 1024, 'x');
            FILE* fill = std::fopen((dir + "/filler").c_str(), "w");
            std::fwrite(filler.data(), 1, filler.size(), fill);
            std::fclose(fill);
            SystemFile big;
            big.password = std::string(8 * 1024, '7');
            const bool saved = save_system_file(path, big);
            std::fflush(stdout);
            std::string content;
            read_whole_file(path, content);
            if (saved)
                return 21;
            if (content != "7200\n")
                return 22;
            if (!QDir(QString::fromStdString(dir)).entryList({"sys_parameter.unreadable-*"}, QDir::Files).isEmpty())
                return 23;
            return 0;
        });
        QCOMPARE(status, 0);
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[1].startsWith("*** " + QString::fromStdString(dir) + "/sys_parameter was not read whole; its old content is kept as "),
                 qPrintable(lines[1]));
        QVERIFY2(lines[2].startsWith("*** cannot write " + QString::fromStdString(dir) + "/sys_parameter ("), qPrintable(lines[2]));
        QVERIFY(lines[2].endsWith("), it keeps its old content ***"));
    }

    void write_goes_through_a_link()
    {
        WorkDir dir;
        QVERIFY(QDir(dir.path()).mkdir("conf"));
        dir.write("conf/counters", old_counters);
        // The link target is relative, so it has to be resolved from the directory that holds the
        // link.
        QVERIFY(QFile::link("conf/counters", dir.path() + "/sys_parameter"));
        QVERIFY(save_system_file("./sys_parameter", new_counters()));
        QCOMPARE(dir.read("conf/counters"), QByteArray("99\n1234\n100\n"));
        QFileInfo link(dir.path() + "/sys_parameter");
        // Renaming a new file onto the link's own name would turn the link into a plain file and
        // leave conf/counters with the old content.
        QVERIFY(link.isSymLink());
        QCOMPARE(QFile::symLinkTarget(link.filePath()), dir.path() + "/conf/counters");
        // A temporary file made beside the target would show up here, which leftovers() cannot
        // see.
        QCOMPARE(QDir(dir.path() + "/conf").entryList(QDir::Files), QStringList{"counters"});
        QVERIFY(leftovers(dir).isEmpty());
    }

    // A link another user planted in the working directory must not get a
    // file of ours (a root-owned 0600 one, say) rewritten with the counters;
    // links of our own user or root are followed as before.
    void write_through_a_stranger_s_link_is_refused_data()
    {
        QTest::addColumn<int>("link_owner");   // -1: this program's user
        QTest::addColumn<bool>("followed");
        QTest::newRow("our own link") << -1 << true;
        QTest::newRow("root's link") << 0 << true;
        QTest::newRow("another user's link") << 65534 << false;
    }
    void write_through_a_stranger_s_link_is_refused()
    {
        QFETCH(int, link_owner);
        QFETCH(bool, followed);
        if (link_owner >= 0 && ::geteuid() != 0)
            QSKIP("only root can give a link to another user");
        WorkDir dir;
        QVERIFY(QDir(dir.path()).mkdir("elsewhere"));
        const QByteArray secret = "root:secret\n";
        dir.write("elsewhere/shadow", secret);
        QVERIFY(::chmod((dir.path() + "/elsewhere/shadow").toLocal8Bit().constData(), 0600) == 0);
        const QByteArray link = (dir.path() + "/sys_parameter").toLocal8Bit();
        QVERIFY(::symlink("elsewhere/shadow", link.constData()) == 0);
        if (link_owner >= 0)
            QVERIFY(::lchown(link.constData(), uid_t(link_owner), gid_t(-1)) == 0);
        StdoutCapture out;
        QCOMPARE(save_system_file("./sys_parameter", new_counters()), followed);
        QCOMPARE(dir.read("elsewhere/shadow"), followed ? QByteArray("99\n1234\n100\n") : secret);
        QVERIFY(QFileInfo(link).isSymLink());
        if (followed) {
            QCOMPARE(out.lines(), QStringList());
        } else {
            QCOMPARE(out.lines(), QStringList{"*** cannot write ./sys_parameter (the symbolic link ./sys_parameter "
                                              "belongs to user 65534, not to this program's user or root, and is "
                                              "not followed: remove the link), it keeps its old content ***"});
        }
        QVERIFY(leftovers(dir).isEmpty());
        QCOMPARE(QDir(dir.path() + "/elsewhere").entryList(QDir::Files), QStringList{"shadow"});
    }

    void old_mode_is_kept_data()
    {
        QTest::addColumn<uint>("mode");
        QTest::newRow("private") << 0600u;
        QTest::newRow("group readable") << 0640u;
        // Under a usual mask of 022 a file newly created with 0664 would end up as 0644, so this
        // row shows that the mode is set explicitly.
        QTest::newRow("everyone") << 0664u;
    }
    void old_mode_is_kept()
    {
        QFETCH(uint, mode);
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        const QString path = dir.path() + "/sys_parameter";
        // Sets the mode by hand, because the one dir.write leaves behind depends on the process
        // mask.
        QCOMPARE(::chmod(path.toLocal8Bit().constData(), mode), 0);
        QVERIFY(save_system_file("./sys_parameter", new_counters()));
        QCOMPARE(dir.read("sys_parameter"), QByteArray("99\n1234\n100\n"));
        QCOMPARE(uint(mode_of(path)), mode);
    }

    void new_files_get_their_modes()
    {
        WorkDir dir;
        // The mask belongs to the whole process and decides the mode of new files, so it is fixed
        // for the two saves. It is put back before the checks, since a failed QVERIFY returns at
        // once and would leave it changed for later tests.
        const mode_t saved_mask = ::umask(022);
        const bool counters = save_system_file("./sys_parameter", new_counters());
        const bool parameters = save_parameter_file("./parameter", safe_parameter_record());
        ::umask(saved_mask);
        QVERIFY(counters && parameters);
        // The counters file holds the password, so its owner alone may read it; the parameter file
        // is readable by everyone.
        QCOMPARE(uint(mode_of(dir.path() + "/sys_parameter")), 0600u);
        QCOMPARE(uint(mode_of(dir.path() + "/parameter")), 0644u);
    }

    void old_owner_is_kept()
    {
        if (::geteuid() != 0)
            QSKIP("giving a file another owner needs root");
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        const QByteArray path = (dir.path() + "/sys_parameter").toLocal8Bit();
        // User and group get different numbers so that mixing them up would show. A file newly
        // made by root would belong to root unless the save hands it over.
        QCOMPARE(::chown(path.constData(), 4321, 4322), 0);
        QVERIFY(save_system_file("./sys_parameter", new_counters()));
        struct stat st {};
        QCOMPARE(::stat(path.constData(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(4321));
        QCOMPARE(st.st_gid, gid_t(4322));
        QCOMPARE(dir.read("sys_parameter"), QByteArray("99\n1234\n100\n"));
    }

    void failed_directory_sync_is_not_called_a_failed_write()
    {
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        StdoutCapture out;
        // directory_sync is shared by the whole process. The real fsync goes back in before the
        // first check, because a failing check returns early and would leave later saves with the
        // failing one.
        directory_sync = failing_sync;
        const bool saved = save_system_file("./sys_parameter", new_counters());
        directory_sync = ::fsync;
        // By the time the directory is synced the new content is already in place, so the save
        // counts as done and the trouble is merely reported.
        QVERIFY(saved);
        QCOMPARE(dir.read("sys_parameter"), QByteArray("99\n1234\n100\n"));
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("*** ./sys_parameter holds its new content, but its directory could not be synced"),
                 qPrintable(lines[0]));
        QVERIFY(!lines[0].contains("keeps its old content"));
    }

    void read_only_directory_writes_in_place()
    {
        if (!private_mounts_available())
            QSKIP("needs a private mount namespace (root)");
        QTemporaryDir mount_point;
        const std::string dir = mount_point.path().toStdString();
        const std::string path = dir + "/sys_parameter";
        QTemporaryFile log;
        // A QTemporaryFile has no name until it is opened, and the name is needed below. The file
        // lies outside the small mount, so it can be read after the run.
        QVERIFY(log.open());
        const std::string log_path = log.fileName().toStdString();
        int status = run_with_tmpfs(mount_point.path(), 64 * 1024, MountKind::ReadWrite, {}, [&] {
            FILE* f = std::fopen(path.c_str(), "w");
            std::fputs("3600\n1234\n7200\n", f);
            std::fclose(f);
            ::chmod(path.c_str(), 0600);
            // The file keeps a writable mount of its own; the directory's
            // mount is then made read-only, so no new file can be made there.
            if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 30;
            // MS_REMOUNT together with MS_BIND changes the flags of this one mount and not of the
            // file system below it, so the file's own mount from the step above stays writable.
            if (::mount("none", dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return 31;
            // Confirms the setup: without EROFS here the save could create a temporary file as
            // usual and the test would prove nothing.
            if (::access(dir.c_str(), W_OK) == 0 || errno != EROFS)
                return 32;
            if (!std::freopen(log_path.c_str(), "w", stdout))
                return 33;
            bool saved = save_system_file(path, new_counters());
            // Stdout goes to a file by now and is buffered, so the message has to be pushed out
            // before the log is read.
            std::fflush(stdout);
            std::string content;
            read_whole_file(path, content);
            if (!saved)
                return 34;
            if (content != "99\n1234\n100\n")
                return 35;
            struct stat st {};
            // Rewriting in place must leave the mode at 0600.
            if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
                return 36;
            return 0;
        });
        // 30 to 33 mean that the setup failed, 34 to 36 that the save did not do what was
        // expected.
        QCOMPARE(status, 0);
        QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("*** ") && lines[0].contains("rewritten in place"), qPrintable(lines[0]));
    }

    void stale_temporaries_are_removed()
    {
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        // Names with exactly six characters after ".tmp-" are taken as unfinished writes, whatever
        // their content; the empty one below goes too.
        dir.write("sys_parameter.tmp-Ab3dE9", "1\n");
        dir.write("sys_parameter.tmp-zzzzzz", "");
        // Not a temporary name of this file: left alone.
        dir.write("sys_parameter.tmp-short", "x");
        // Belongs to the other settings file, so a cleanup for sys_parameter must leave it.
        dir.write("parameter.tmp-Ab3dE9", "x");
        dir.write("sys_parameter.tmp-Ab3dE9.bak", "x");
        StdoutCapture out;
        remove_stale_settings_temporaries("./sys_parameter");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
                 (QStringList{"parameter.tmp-Ab3dE9", "sys_parameter", "sys_parameter.tmp-Ab3dE9.bak",
                              "sys_parameter.tmp-short"}));
        QCOMPARE(out.lines(), QStringList{">>> removed 2 unfinished temporary files of ./sys_parameter >>>"});
    }

    void crash_before_rename_leaves_old_file()
    {
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        // Empties the buffer before the fork, or the child would inherit pending output and could
        // print it a second time.
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            std::string text = "1\n1234\n2\n";
            // The last argument runs once the new content is written but before the rename.
            // Leaving there with 7 imitates a crash at that moment; a status of 0 would mean that
            // the hook was not reached.
            replace_file("./sys_parameter", text.data(), text.size(), [] { ::_exit(7); });
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 7);
        QCOMPARE(dir.read("sys_parameter"), old_counters);
    }

    void full_disk_keeps_old_file()
    {
        if (!private_mounts_available())
            QSKIP("needs a private mount namespace (root)");
        QTemporaryDir mount_point;
        const std::string dir = mount_point.path().toStdString();
        int status = run_with_tmpfs(mount_point.path(), 16 * 1024, MountKind::ReadWrite, {}, [&] {
            const std::string path = dir + "/sys_parameter";
            // The old file has to be written first, while there is still room.
            if (!replace_file(path, old_counters.toStdString()).ok)
                return 10;
            // Fill the disk, then try to write a file larger than what is left.
            std::string filler(64 * 1024, 'x');
            FILE* f = std::fopen((dir + "/filler").c_str(), "w");
            // 64 KiB cannot fit on a 16 KiB disk. The write is expected to fall short, so its
            // result is not looked at.
            std::fwrite(filler.data(), 1, filler.size(), f);
            std::fclose(f);
            std::string big(8 * 1024, '7');
            FileResult r = replace_file(path, big);
            if (r.ok)
                return 11;
            std::string content;
            read_whole_file(path, content);
            if (content != old_counters.toStdString())
                return 12;
            // The failed attempt must also remove its temporary file, or it would go on using
            // space on a full disk.
            if (QDir(QString::fromStdString(dir)).entryList({"*.tmp-*"}, QDir::Files).size() != 0)
                return 13;
            return 0;
        });
        QCOMPARE(status, 0);
    }

    void read_only_directory_reports_once()
    {
        if (!private_mounts_available())
            QSKIP("needs a private mount namespace (root)");
        QTemporaryDir mount_point;
        const std::string dir = mount_point.path().toStdString();
        QTemporaryFile log;
        QVERIFY(log.open());
        const std::string log_path = log.fileName().toStdString();
        int status = run_with_tmpfs(
            mount_point.path(), 16 * 1024, MountKind::ReadOnly,
            [&] { replace_file(dir + "/sys_parameter", old_counters.toStdString()); },
            [&] {
                if (!std::freopen(log_path.c_str(), "w", stdout))
                    return 20;
                // Unlike the test with a writable bind mount, the file itself is read-only too, so
                // there is no way left to write in place and the save must return false.
                bool saved = save_system_file(dir + "/sys_parameter", new_counters());
                std::fflush(stdout);
                std::string content;
                read_whole_file(dir + "/sys_parameter", content);
                if (saved)
                    return 21;
                return content == old_counters.toStdString() ? 0 : 22;
            });
        QCOMPARE(status, 0);
        QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        // One failure gives one message, even if more than one way of writing was tried.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("*** cannot write ") && lines[0].contains("sys_parameter"), qPrintable(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "test_settings_files.moc"
