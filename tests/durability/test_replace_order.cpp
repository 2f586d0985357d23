// A replaced file must reach the disk before its new name does: the
// temporary file is synced before the rename, the directory after it. The
// writer runs in a child process with a preloaded tracer that records every
// fsync, fdatasync and rename with real paths; the order is read from there.

#include "settings/atomic_file.h"
#include "settings/settings_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray settings_text = "line one\nline two\n";
// What the record in write_case must look like on disk: the exposure with six decimals, and 0 on
// the three lines whose fields are left unset there.
const QByteArray parameter_text = "100.000000\n1\n0\n0\n1\n0,224\n10\n20\n30\n10,20,30\n8\n8\n0\n";
const QByteArray system_text = "7200\n1234\n10800\n";
// The length is given because the data begins with a zero byte; without it the constructor would
// stop there and make an empty array.
const QByteArray reference_bytes("\x00\x00\x16\x43\x00\x40\x67\x45\xff\x00\x01\x02", 12);

// What the child writes, in the directory it is started in. 0 when the
// writer said it succeeded.
int write_case(const std::string& which)
{
    // Both cases make the same call. They differ in whether the test put an old file there first.
    // The relative path relies on the child's working directory.
    if (which == "new settings file" || which == "settings file replaced")
        return replace_file("./settings", settings_text.toStdString()).ok ? 0 : 1;
    if (which == "binary file by absolute path") {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            return 1;
        // Passed as pointer and length, since the bytes contain zeros.
        return replace_file(std::string(cwd) + "/white", reference_bytes.constData(), size_t(reference_bytes.size())).ok
                   ? 0
                   : 1;
    }
    if (which == "parameter file") {
        ParameterRecord r;
        r.explosure = 100;
        r.encoder = 1;
        r.valve = 1;
        r.mroi = "0,224";
        r.r = 10;
        r.g = 20;
        r.b = 30;
        r.valid = "10,20,30";
        r.threshold = 8;
        r.threshold_rgb = 8;
        return save_parameter_file(parameter_path, r) ? 0 : 1;
    }
    if (which == "system file") {
        SystemFile f;
        f.lamp_seconds = 7200;
        f.password = "1234";
        f.run_seconds = 10800;
        return save_system_file(sys_parameter_path, f) ? 0 : 1;
    }
    // The checker's own control: a rename that nothing synced.
    if (which == "unsynced rename") {
        int fd = ::open("settings.new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A short write counts as a failure too, so the control cannot pass on with a partial
        // file.
        if (fd < 0 || ::write(fd, settings_text.constData(), size_t(settings_text.size())) != settings_text.size())
            return 1;
        ::close(fd);
        return ::rename("settings.new", "settings") == 0 ? 0 : 1;
    }
    // An unknown case gets a code of its own, apart from 1 for a failed write. The test accepts
    // only 0.
    return 2;
}

// One line of the trace. ok is true when the recorded result was 0.
struct Call {
    QString kind;  // fsync, fdatasync, rename
    QString path;  // the synced path, or the old name
    QString to;    // rename: the new name
    bool ok = false;
};

QVector<Call> read_trace(const QString& path)
{
    QVector<Call> calls;
    QFile f(path);
    // An unreadable trace gives an empty list, which the test reports as a tracer that recorded
    // nothing.
    if (!f.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // Kind and field count must agree: three fields for a sync, four for a rename. The empty
        // piece after the last newline has one field and is skipped.
        const QStringList fields = QString::fromUtf8(line).split('\t');
        if (fields.size() == 3 && (fields[0] == "fsync" || fields[0] == "fdatasync"))
            calls.push_back({fields[0], fields[1], {}, fields[2] == "0"});
        else if (fields.size() == 4 && fields[0] == "rename")
            calls.push_back({fields[0], fields[1], fields[2], fields[3] == "0"});
    }
    return calls;
}

bool is_sync(const Call& c)
{
    // Either call will do, for the file and for the directory alike.
    return c.kind == "fsync" || c.kind == "fdatasync";
}

QString dir_of(const QString& path)
{
    // "/w/settings" gives "/w", without the slash, the form in which the tracer records a synced
    // directory.
    return path.left(path.lastIndexOf('/'));
}

// Empty when `target` was replaced exactly once, by a rename from a file in
// its own directory that was synced before, with the directory synced after.
QString check_order(const QVector<Call>& calls, const QString& target)
{
    // Index of the one successful rename onto target, -1 until found. For fsync /w/t, rename /w/t
    // to /w/settings, fsync /w it becomes 1; call 0 then meets the sync before, call 2 the sync
    // after, and the result is empty.
    int at = -1;
    for (int i = 0; i < calls.size(); ++i)
        if (calls[i].kind == "rename" && calls[i].ok && calls[i].to == target) {
            if (at >= 0)
                return "renamed onto twice";
            at = i;
        }
    if (at < 0)
        return "never renamed onto";
    const Call& rename = calls[at];
    // Only the target's directory is looked for after the rename, so the old name has to lie in it
    // as well.
    if (dir_of(rename.path) != dir_of(target))
        return "renamed from another directory: " + rename.path;
    bool synced_before = false;
    // The sync must name the very file that was renamed and must have succeeded; a failed one
    // proves nothing about the disk.
    for (int i = 0; i < at; ++i)
        synced_before = synced_before || (is_sync(calls[i]) && calls[i].ok && calls[i].path == rename.path);
    if (!synced_before)
        return "renamed from " + rename.path + " without a sync of it before";
    // Starts behind the rename, because an earlier directory sync cannot cover the new name.
    for (int i = at + 1; i < calls.size(); ++i)
        if (is_sync(calls[i]) && calls[i].ok && calls[i].path == dir_of(target))
            return QString();
    return "no sync of the directory after the rename";
}

QString describe(const QVector<Call>& calls)
{
    QStringList lines;
    for (const Call& c : calls)
        lines << c.kind + " " + c.path + (c.to.isEmpty() ? "" : " -> " + c.to) + (c.ok ? "" : " (failed)");
    return lines.join("; ");
}

}  // namespace

class TestReplaceOrder : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with the test of the same name without _data and runs that once per row.
    void replaced_files_are_synced_around_the_rename_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("old_content");  // null: no file before
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ordered");

        QTest::newRow("new settings file") << "new settings file" << "settings" << QByteArray() << settings_text << true;
        QTest::newRow("settings file replaced")
            << "settings file replaced" << "settings" << QByteArray("old\n") << settings_text << true;
        // The old file is far longer than the 12 new bytes, so any remainder of it would show in
        // the content check.
        QTest::newRow("binary file by absolute path")
            << "binary file by absolute path" << "white" << QByteArray(4096, 'w') << reference_bytes << true;
        QTest::newRow("parameter file")
            << "parameter file" << "parameter" << QByteArray("1\n2\n") << parameter_text << true;
        QTest::newRow("system file") << "system file" << "sys_parameter" << QByteArray("0\n\n0\n") << system_text << true;
        // The control row: content and exit code are right, only the syncs are absent, so the
        // checker itself has to notice.
        QTest::newRow("unsynced rename is caught")
            << "unsynced rename" << "settings" << QByteArray("old\n") << settings_text << false;
    }

    void replaced_files_are_synced_around_the_rename()
    {
        QFETCH(QString, which);
        QFETCH(QString, name);
        QFETCH(QByteArray, old_content);
        QFETCH(QByteArray, content);
        QFETCH(bool, ordered);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A directory below the temporary one, so the trace file beside it does not appear in the
        // listing of what the writer left.
        const QString work = QFileInfo(dir.filePath("work")).absoluteFilePath();
        QVERIFY(QDir().mkpath(work));
        // The tracer writes resolved paths, so the target is resolved as well or no rename would
        // match it. The directory must exist by now, as canonicalFilePath() is empty otherwise.
        const QString canonical = QFileInfo(work).canonicalFilePath();
        const QString target = canonical + "/" + name;
        // Null, not merely empty, means no file beforehand. The old file is closed at the end of
        // this block, before the child starts.
        if (!old_content.isNull()) {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(old_content);
        }
        const QString trace = dir.filePath("trace");

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for the child alone, so the test's own file work is not traced.
        env.insert("LD_PRELOAD", SYNC_TRACE);
        env.insert("SYNC_TRACE_LOG", trace);
        // The tracer is preloaded ahead of the sanitizer's runtime.
        const QString asan = env.value("ASAN_OPTIONS");
        // Options already set are kept: "a=1" becomes "a=1:verify_asan_link_order=0".
        env.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "verify_asan_link_order=0");
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(work);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs this same program again; main sees --write and goes to write_case instead of the
        // tests.
        child.start(QCoreApplication::applicationFilePath(), {"--write", which});
        // Also false when the child could not be started.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), content);
        // Nothing left beside it.
        QCOMPARE(QDir(work).entryList(QDir::Files | QDir::Hidden), QStringList{name});

        const QVector<Call> calls = read_trace(trace);
        QVERIFY2(!calls.isEmpty(), "the tracer recorded nothing");
        const QString problem = check_order(calls, target);
        // The control must fail for the expected reason; a rename never seen, for example, would
        // give another message and fail the row.
        if (ordered)
            QVERIFY2(problem.isEmpty(), qPrintable(problem + " [" + describe(calls) + "]"));
        else
            QVERIFY2(problem.contains("without a sync"), qPrintable("checker said: " + problem));
    }
};

int main(int argc, char** argv)
{
    // Handled before any application object exists, so the child does the write and exits with its
    // result.
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0)
        return write_case(argv[2]);
    // applicationFilePath(), used to start the child, needs this object.
    QCoreApplication app(argc, argv);
    TestReplaceOrder test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_replace_order.moc"
