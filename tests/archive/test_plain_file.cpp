// Archive files and frame dumps at names another user may have taken first:
// a link there is not written through, a pipe does not hold the write, a
// regular file is replaced as before.
#include "pipeline/plain_file.h"
#include "pipeline/save_buf.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

class TestPlainFile : public QObject {
    Q_OBJECT
private slots:
    void what_is_at_the_name_data()
    {
        QTest::addColumn<QString>("there");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << "nothing" << "";
        QTest::newRow("an older file") << "file" << "";
        QTest::newRow("a link to a file of ours") << "link" << "a symbolic link is at its name";
        QTest::newRow("a dangling link") << "dangling" << "a symbolic link is at its name";
        QTest::newRow("a named pipe") << "pipe" << "not a regular file";
    }
    void what_is_at_the_name()
    {
        QFETCH(QString, there);
        QFETCH(QString, error);
        WorkDir dir;
        const QByteArray victim = "precious\n";
        dir.write("victim", victim);
        const std::string name = (dir.path() + "/spec0").toStdString();
        if (there == "file")
            dir.write("spec0", QByteArray(100000, 'o'));
        else if (there == "link")
            QVERIFY(::symlink("victim", name.c_str()) == 0);
        else if (there == "dangling")
            QVERIFY(::symlink("created_elsewhere", name.c_str()) == 0);
        else if (there == "pipe")
            QVERIFY(::mkfifo(name.c_str(), 0600) == 0);
        const QByteArray data = "frame bytes";
        const std::string got = write_plain_file(name, reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
        QCOMPARE(QString::fromStdString(got), error);
        QCOMPARE(dir.read("victim"), victim);
        QVERIFY(!dir.exists("created_elsewhere"));
        if (error.isEmpty())
            QCOMPARE(dir.read("spec0"), data);
    }

    // The archive's names carry the time: links planted for the next
    // seconds get nothing written through them.
    void archive_save_refuses_planted_links()
    {
        WorkDir dir;
        const QByteArray victim = "precious\n";
        dir.write("victim", victim);
        const QDateTime now = QDateTime::currentDateTime();
        for (int s = 0; s < 30; ++s) {
            const QString t = now.addSecs(s).toString("yyyyMMddhhmmss");
            for (const QString& name : {t + "mask0", t + "mask1"})
                QVERIFY(QFile::link("victim", dir.path() + "/" + name));
        }
        SaveBuf buf(1);
        StdoutCapture out;
        QCOMPARE(buf.save(), 2);
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 2);
        for (const QString& line : lines)
            QVERIFY2(line.startsWith("*** save ") && line.endsWith(" failed: a symbolic link is at its name ***"),
                     qPrintable(line));
        QCOMPARE(dir.read("victim"), victim);
    }
};

QTEST_GUILESS_MAIN(TestPlainFile)
#include "test_plain_file.moc"
