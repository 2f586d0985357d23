// Settings files that cannot be used at start-up: binary junk, empty, huge,
// or a directory in their place. The program starts with the safe values,
// says so once per file, and leaves the file as it was until the operator
// saves.
#include "app_fixture.h"

#include "settings/parameter.h"
#include "settings/settings_format.h"
#include "settings/system_record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

namespace {

enum class Damage { none, junk, empty, huge, directory };

QByteArray junk()
{
    // Deterministic bytes of every value, a line feed now and then, so the
    // junk has more than enough "lines".
    QByteArray bytes(8192, '\0');
    uint32_t state = 12345;
    for (int i = 0; i < bytes.size(); ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
        if (i % 97 == 96)
            bytes[i] = '\n';
    }
    return bytes;
}

QByteArray huge_text()
{
    const QByteArray line = "1234567890\n";
    return line.repeated(50 * 1024 * 1024 / line.size());
}

const char* inner_file = "kept";

// Puts the damaged file (or the good one) in place.
void lay(const WorkDir& dir, const QString& name, Damage damage, const QByteArray& good)
{
    switch (damage) {
    case Damage::none: dir.write(name, good); break;
    case Damage::junk: dir.write(name, junk()); break;
    case Damage::empty: dir.write(name, QByteArray("")); break;
    case Damage::huge: dir.write(name, huge_text()); break;
    case Damage::directory:
        QDir(dir.path()).mkdir(name);
        dir.write(name + "/" + inner_file, "something of the operator's\n");
        break;
    }
}

// What is at the path: a directory with its content, or the file's bytes.
QByteArray state_of(const WorkDir& dir, const QString& name)
{
    QFileInfo info(QDir(dir.path()).filePath(name));
    if (info.isDir())
        return "<directory>" + dir.read(name + "/" + inner_file);
    if (!info.exists())
        return "<missing>";
    return dir.read(name);
}

QStringList parameter_lines(const ParameterRecord& record)
{
    QStringList lines;
    for (const std::string& line : format_parameter_lines(record))
        lines << QString::fromStdString(line);
    return lines;
}

}  // namespace

Q_DECLARE_METATYPE(Damage)

class TestSettingsFaults : public QObject {
    Q_OBJECT
private slots:
    void unusable_settings_at_start_up_data()
    {
        QTest::addColumn<Damage>("parameter");
        QTest::addColumn<Damage>("sys_parameter");
        QTest::newRow("parameter junk") << Damage::junk << Damage::none;
        QTest::newRow("parameter empty") << Damage::empty << Damage::none;
        QTest::newRow("parameter huge") << Damage::huge << Damage::none;
        QTest::newRow("parameter a directory") << Damage::directory << Damage::none;
        QTest::newRow("sys_parameter junk") << Damage::none << Damage::junk;
        QTest::newRow("sys_parameter empty") << Damage::none << Damage::empty;
        QTest::newRow("sys_parameter huge") << Damage::none << Damage::huge;
        QTest::newRow("sys_parameter a directory") << Damage::none << Damage::directory;
        QTest::newRow("both junk") << Damage::junk << Damage::junk;
        QTest::newRow("both directories") << Damage::directory << Damage::directory;
    }

    void unusable_settings_at_start_up()
    {
        QFETCH(Damage, parameter);
        QFETCH(Damage, sys_parameter);
        AppFixture app{QByteArray(), QByteArray()};
        lay(app.dir, "parameter", parameter, default_parameter_file);
        lay(app.dir, "sys_parameter", sys_parameter, default_sys_parameter_file);
        const QByteArray parameter_before = state_of(app.dir, "parameter");
        const QByteArray sys_parameter_before = state_of(app.dir, "sys_parameter");
        const bool bad_parameter = parameter != Damage::none;
        const bool bad_sys_parameter = sys_parameter != Damage::none;

        StdoutCapture out;
        QElapsedTimer clock;
        clock.start();
        Widget& w = app.make();
        const qint64 start_up_ms = clock.elapsed();
        QStringList lines = out.lines();
        QCOMPARE(count_of(lines, "*** ./parameter"), int(bad_parameter));
        QCOMPARE(count_of(lines, "*** ./sys_parameter"), int(bad_sys_parameter));
        QVERIFY(lines.contains(">>> load system parameter successfully! >>> "));

        // The safe values, or the good file's.
        const ParameterRecord safe = safe_parameter_record();
        if (bad_parameter) {
            QCOMPARE(parameter_lines(current_parameter_record()), parameter_lines(safe));
            QCOMPARE(mroi, (std::vector<int>{0, 224}));
            QCOMPARE(valid, std::vector<int>{0});
            QCOMPARE(w.ui->lineEdit_MROI->text(), QString("0,224"));
            QCOMPARE(w.ui->spinbox_threshold->value(), 8);
            QCOMPARE(w.ui->spinbox_encoder->value(), 1);
            QCOMPARE(w.ui->spinbox_explosure->value(), 100.0);
        } else {
            QCOMPARE(file_threshold.load(), 16);
            QCOMPARE(mroi, (std::vector<int>{0, 100, 200, 50}));
        }
        if (bad_sys_parameter) {
            QCOMPARE(w.record->lamp_seconds, 0u);
            QCOMPARE(w.record->run_seconds, 0u);
            QCOMPARE(w.ui->label_lamptime->text(), QString("0"));
            QCOMPARE(w.ui->label_runtime->text(), QString("0"));
            QCOMPARE(QString::fromStdString(w.record->system_lines[1]), QString());
        } else {
            QCOMPARE(w.record->lamp_seconds, 7200u);
            QCOMPARE(QString::fromStdString(w.record->system_lines[1]), QString("1234"));
        }

        // Working the page without saving leaves both files alone.
        w.show_page(1);
        w.ui->spinbox_threshold->setValue(3);
        w.ui->btn_set_camera->click();
        w.ui->btn_set_lower->click();
        QTest::qWait(50);
        QCOMPARE(state_of(app.dir, "parameter"), parameter_before);
        QCOMPARE(state_of(app.dir, "sys_parameter"), sys_parameter_before);
        QCOMPARE(QDir(app.dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden), QStringList());

        // The operator saves: a good file replaces a damaged one; a directory
        // is never replaced, and that is said.
        out.clear();
        w.ui->btn_set->click();
        w.ui->btn_lamp_reset->click();
        lines = out.lines();
        if (parameter == Damage::directory) {
            QCOMPARE(state_of(app.dir, "parameter"), parameter_before);
            QCOMPARE(count_of(lines, "*** cannot write ./parameter"), 1);
        } else if (bad_parameter) {
            QStringList saved = parameter_lines(safe);
            saved[10] = "3";
            QCOMPARE(QString::fromUtf8(app.dir.read("parameter")), saved.join('\n') + '\n');
        } else {
            const QList<QByteArray> saved = app.dir.read("parameter").split('\n');
            QCOMPARE(saved.size(), 14);
            QCOMPARE(saved[10], QByteArray("3"));
        }
        if (sys_parameter == Damage::directory) {
            QCOMPARE(state_of(app.dir, "sys_parameter"), sys_parameter_before);
            QCOMPARE(count_of(lines, "*** cannot write ./sys_parameter"), 1);
        } else {
            QCOMPARE(app.dir.read("sys_parameter"),
                     bad_sys_parameter ? QByteArray("0\n\n0\n") : QByteArray("0\n1234\n10800\n"));
        }

        qInfo("FIGURE settings, %s: start-up ms %lld, ./parameter %s, ./sys_parameter %s", QTest::currentDataTag(),
              start_up_ms, qPrintable(size_text(app.dir, "parameter")), qPrintable(size_text(app.dir, "sys_parameter")));
    }

private:
    static int count_of(const QStringList& lines, const QString& prefix)
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    static QString size_text(const WorkDir& dir, const QString& name)
    {
        QFileInfo info(QDir(dir.path()).filePath(name));
        return info.isDir() ? QString("a directory") : QString("%1 bytes").arg(info.size());
    }
};

QTEST_MAIN(TestSettingsFaults)
#include "test_settings_faults.moc"
