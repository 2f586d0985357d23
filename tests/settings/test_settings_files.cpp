#include "settings/atomic_file.h"
#include "settings/settings_files.h"
#include "stdout_capture.h"
#include "private_mount.h"
#include "work_dir.h"

#include <QDir>
#include <QTemporaryFile>
#include <QTest>
#include <sys/wait.h>
#include <unistd.h>

static const QByteArray old_counters = "3600\n1234\n7200\n";

static SystemFile new_counters()
{
    SystemFile f;
    f.lamp_seconds = 99;
    f.password = "1234";
    f.run_seconds = 100;
    return f;
}

static QStringList leftovers(const WorkDir& dir)
{
    return QDir(dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden);
}

class TestSettingsFiles : public QObject {
    Q_OBJECT
private slots:
    void save_replaces_whole_file()
    {
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        QVERIFY(save_system_file("./sys_parameter", new_counters()));
        QCOMPARE(dir.read("sys_parameter"), QByteArray("99\n1234\n100\n"));
        QVERIFY(leftovers(dir).isEmpty());
    }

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
        ParameterRecord r = load_parameter_file("./parameter");
        SystemFile s = load_system_file("./sys_parameter");
        QStringList lines = out.lines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("*** ./parameter: missing"));
        QVERIFY(lines[1].startsWith("*** ./sys_parameter: missing"));
        QCOMPARE(r.mroi, safe_parameter_record().mroi);
        QCOMPARE(s.lamp_seconds, 0u);
        QCOMPARE(s.run_seconds, 0u);
    }

    void crash_before_rename_leaves_old_file()
    {
        WorkDir dir;
        dir.write("sys_parameter", old_counters);
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            std::string text = "1\n1234\n2\n";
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
            if (!replace_file(path, old_counters.toStdString()).ok)
                return 10;
            // Fill the disk, then try to write a file larger than what is left.
            std::string filler(64 * 1024, 'x');
            FILE* f = std::fopen((dir + "/filler").c_str(), "w");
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
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("*** cannot write ") && lines[0].contains("sys_parameter"), qPrintable(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "test_settings_files.moc"
