// Settings files damaged as a real line damages them: a stray end-of-file
// mark, NUL bytes a power loss leaves, nothing readable at all, an empty or
// huge file, a directory in the file's place. The program reads what can be
// read, says once per file what it could not, and a later save or lamp reset
// never loses what the damaged file held: it is kept aside first.
#include "app_fixture.h"

#include "settings/parameter.h"
#include "settings/system_record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

namespace {

// Stands for "a directory in the file's place".
const QByteArray directory = "<directory>";
// Lies inside the directory that replaces a settings file, so the tests can show that the
// directory's content survived.
const char* inner_file = "kept";

// The expected values below show how the good sys_parameter reads: 7200 s of lamp time, the
// password 1234 and 10800 s of running time, one on each line.
const QByteArray good_parameter = default_parameter_file;
const QByteArray good_sys_parameter = default_sys_parameter_file;  // "7200\n1234\n10800\n"

// About 3 MiB of whole lines: 3145728 / 11 bytes gives 285975 repeats, so the text never ends
// inside a number. The number fits an int, so the reader gets a valid value from each line and
// size is the only thing wrong.
QByteArray huge_text()
{
    const QByteArray line = "1234567890\n";
    return line.repeated(3 * 1024 * 1024 / line.size());
}

void lay(const WorkDir& dir, const QString& name, const QByteArray& content)
{
    // The marker is compared as content, so a data row can ask for a directory in the same column
    // that otherwise holds bytes.
    if (content == directory) {
        QDir(dir.path()).mkdir(name);
        dir.write(name + "/" + inner_file, "something of the operator's\n");
    } else {
        dir.write(name, content);
    }
}

// What is at the path: a directory with its content, or the file's bytes.
QByteArray state_of(const WorkDir& dir, const QString& name)
{
    // Directory and absence are turned into marker texts, so one comparison before and after
    // catches a change of kind as well as of content. For a directory the result also has the
    // inner file's text, so it is not equal to the bare marker.
    QFileInfo info(QDir(dir.path()).filePath(name));
    if (info.isDir())
        return "<directory>" + dir.read(name + "/" + inner_file);
    if (!info.exists())
        return "<missing>";
    return dir.read(name);
}

QStringList kept_files(const WorkDir& dir, const QString& name)
{
    // The pattern must match the whole name, so asking for "parameter" does not pick up copies of
    // sys_parameter. Hidden files are listed too.
    return QDir(dir.path()).entryList({name + ".unreadable-*"}, QDir::Files | QDir::Hidden);
}

int count_of(const QStringList& lines, const QString& prefix)
{
    // Counting prefixes keeps the two files apart: "*** ./parameter" is not a prefix of a line
    // about ./sys_parameter.
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// Types the digits on the keypad and presses "确认"; true when the settings
// page opened.
bool keypad_opens(Widget& w, const QString& digits)
{
    // Page 4 is the keypad and page 2 the settings. With no digits the loop presses nothing and
    // only the confirm button is tried.
    w.show_page(4);
    for (QChar d : digits)
        QTest::mouseClick(w.findChild<QAbstractButton*>(QString("btn_") + d), Qt::LeftButton);
    // Must exist before the click: a modal box runs its own event loop inside the click, which
    // would not return until someone closed the box.
    ModalBoxCatcher box;
    QTest::mouseClick(w.ui->btn_ensure, Qt::LeftButton);
    return w.ui->tabWidget->currentIndex() == 2 && !box.seen;
}

using Ints = std::vector<int>;

// A save after the test set the spectral threshold to 3, from the page of the
// safe values, and from the page of a file of one exposure line without digits.
const QByteArray safe_page_saved = "100.000000\n1\n0\n0\n1\n0,224\n0\n0\n0\n0\n3\n8\n0\n";
// Differs from the safe page in the first line only. An all-NUL file does hold one line, whose
// exposure reads as 0, while an empty file has no line and leaves the safe 100.
const QByteArray no_digit_exposure_saved = "0.000000\n1\n0\n0\n1\n0,224\n0\n0\n0\n0\n3\n8\n0\n";
// The good file's page: padding 150 shows as 99 and is saved so.
const QByteArray good_page_saved = "120.500000\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n3\n5\n99\n";
// Every spin box at its top but the threshold, the lists as read.
const QByteArray huge_page_saved =
    "2000.000000\n1000\n9999\n9999\n9999\n1234567890\n500\n500\n500\n1234567890\n3\n16\n99\n";

}  // namespace

// Makes the vector usable as a test column. It stands outside the unnamed namespace because the
// macro specialises a Qt template at global scope.
Q_DECLARE_METATYPE(Ints)

class TestSettingsFaults : public QObject {
    Q_OBJECT
private slots:
    void damaged_settings_data()
    {
        QTest::addColumn<QByteArray>("parameter");
        QTest::addColumn<QByteArray>("sys_parameter");
        QTest::addColumn<int>("parameter_reports");  // "*** ./parameter" lines at start-up
        QTest::addColumn<int>("sys_reports");
        QTest::addColumn<Ints>("mroi");
        QTest::addColumn<Ints>("valid");
        QTest::addColumn<int>("padding");
        QTest::addColumn<uint>("lamp");
        QTest::addColumn<uint>("run");
        QTest::addColumn<QString>("password");  // the entry that opens the page; null: none does
        QTest::addColumn<QByteArray>("parameter_saved");
        QTest::addColumn<QByteArray>("sys_saved");
        QTest::addColumn<bool>("parameter_kept");  // the damaged file kept aside
        QTest::addColumn<bool>("sys_kept");

        const QByteArray nuls(4096, '\0');
        const Ints good_mroi{0, 100, 200, 50}, good_valid{10, 10, 3}, safe_mroi{0, 224}, safe_valid{0};
        const QString none;
        // A short file has an empty line 2, and it is written back so.
        const QByteArray empty_reset = "0\n\n0\n";
        const QByteArray good_reset = "0\n1234\n10800\n";

        QTest::newRow("parameter DOS end-of-file mark")
            << good_parameter + "\x1a" << good_sys_parameter << 0 << 0 << good_mroi << good_valid << 150 << 7200u
            << 10800u << "1234" << good_page_saved << good_reset << false << false;
        QTest::newRow("parameter NUL tail")
            << good_parameter + QByteArray(1000, '\0') << good_sys_parameter << 0 << 0 << good_mroi << good_valid
            << 150 << 7200u << 10800u << "1234" << good_page_saved << good_reset << false << false;
        QTest::newRow("parameter all NUL")
            << nuls << good_sys_parameter << 1 << 0 << safe_mroi << safe_valid << 0 << 7200u << 10800u << "1234"
            << no_digit_exposure_saved << good_reset << true << false;
        QTest::newRow("parameter empty")
            << QByteArray("") << good_sys_parameter << 1 << 0 << safe_mroi << safe_valid << 0 << 7200u << 10800u
            << "1234" << safe_page_saved << good_reset << true << false;
        QTest::newRow("parameter huge")
            << huge_text() << good_sys_parameter << 1 << 0 << Ints{1234567890} << Ints{1234567890} << 1234567890
            << 7200u << 10800u << "1234" << huge_page_saved << good_reset << true << false;
        QTest::newRow("parameter a directory")
            << directory << good_sys_parameter << 1 << 0 << safe_mroi << safe_valid << 0 << 7200u << 10800u << "1234"
            << directory << good_reset << false << false;

        QTest::newRow("sys_parameter DOS end-of-file mark")
            << good_parameter << good_sys_parameter + "\x1a" << 0 << 0 << good_mroi << good_valid << 150 << 7200u
            << 10800u << "1234" << good_page_saved << good_reset << false << false;
        QTest::newRow("sys_parameter NUL tail")
            << good_parameter << good_sys_parameter + QByteArray(512, '\0') << 0 << 0 << good_mroi << good_valid
            << 150 << 7200u << 10800u << "1234" << good_page_saved << good_reset << false << false;
        QTest::newRow("sys_parameter all NUL")
            << good_parameter << nuls << 0 << 1 << good_mroi << good_valid << 150 << 0u << 0u << ""
            << good_page_saved << empty_reset << false << true;
        QTest::newRow("sys_parameter empty")
            << good_parameter << QByteArray("") << 0 << 1 << good_mroi << good_valid << 150 << 0u << 0u << ""
            << good_page_saved << empty_reset << false << true;
        QTest::newRow("sys_parameter huge")
            << good_parameter << huge_text() << 0 << 1 << good_mroi << good_valid << 150 << 1234567890u
            << 1234567890u << "1234567890" << good_page_saved << QByteArray("0\n1234567890\n1234567890\n")
            << false << true;
        QTest::newRow("sys_parameter a directory")
            << good_parameter << directory << 0 << 1 << good_mroi << good_valid << 150 << 0u << 0u << none
            << good_page_saved << directory << false << false;

        QTest::newRow("both all NUL")
            << nuls << nuls << 1 << 1 << safe_mroi << safe_valid << 0 << 0u << 0u << "" << no_digit_exposure_saved
            << empty_reset << true << true;
        QTest::newRow("both directories")
            << directory << directory << 1 << 1 << safe_mroi << safe_valid << 0 << 0u << 0u << none << directory
            << directory << false << false;
    }

    void damaged_settings()
    {
        QFETCH(QByteArray, parameter);
        QFETCH(QByteArray, sys_parameter);
        QFETCH(int, parameter_reports);
        QFETCH(int, sys_reports);
        QFETCH(Ints, mroi);
        QFETCH(Ints, valid);
        QFETCH(int, padding);
        QFETCH(uint, lamp);
        QFETCH(uint, run);
        QFETCH(QString, password);
        QFETCH(QByteArray, parameter_saved);
        QFETCH(QByteArray, sys_saved);
        QFETCH(bool, parameter_kept);
        QFETCH(bool, sys_kept);

        AppFixture app{QByteArray(), QByteArray()};
        lay(app.dir, "parameter", parameter);
        lay(app.dir, "sys_parameter", sys_parameter);
        const QByteArray parameter_before = state_of(app.dir, "parameter");
        const QByteArray sys_parameter_before = state_of(app.dir, "sys_parameter");

        StdoutCapture out;
        QElapsedTimer clock;
        clock.start();
        Widget& w = app.make();
        const qint64 start_up_ms = clock.elapsed();
        QStringList lines = out.lines();
        QCOMPARE(count_of(lines, "*** ./parameter"), parameter_reports);
        QCOMPARE(count_of(lines, "*** ./sys_parameter"), sys_reports);
        QVERIFY(lines.contains(">>> load system parameter successfully! >>> "));

        QCOMPARE(::mroi, mroi);
        QCOMPARE(::valid, valid);
        QCOMPARE(file_padding.load(), padding);
        QCOMPARE(w.record->lamp_seconds, lamp);
        QCOMPARE(w.record->run_seconds, run);
        QCOMPARE(w.ui->label_lamptime->text(), QString::number(lamp / 3600));
        QCOMPARE(w.ui->label_runtime->text(), QString::number(run / 3600));

        // The lock: the password read opens it, an empty one on an empty
        // entry; one that could not be read keeps it shut for this run.
        if (password.isNull()) {
            QVERIFY(!keypad_opens(w, ""));
            QVERIFY(!keypad_opens(w, "1234"));
        } else {
            if (!password.isEmpty())
                QVERIFY(!keypad_opens(w, ""));
            QVERIFY(keypad_opens(w, password));
        }

        // Working the page without saving leaves both files alone.
        w.show_page(2);
        w.ui->spinbox_threshold->setValue(3);
        w.ui->btn_set_camera->click();
        w.ui->btn_set_lower->click();
        QTest::qWait(20);
        QCOMPARE(state_of(app.dir, "parameter"), parameter_before);
        QCOMPARE(state_of(app.dir, "sys_parameter"), sys_parameter_before);
        QCOMPARE(QDir(app.dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden), QStringList());

        // The operator saves and resets the lamp: a good file replaces a
        // damaged one, a damaged one with content is kept aside first; a
        // directory is never replaced, and that is said.
        out.clear();
        w.ui->btn_set->click();
        w.ui->btn_lamp_reset->click();
        lines = out.lines();
        QCOMPARE(state_of(app.dir, "parameter"), parameter_saved == directory ? parameter_before : parameter_saved);
        QCOMPARE(state_of(app.dir, "sys_parameter"), sys_saved == directory ? sys_parameter_before : sys_saved);
        QCOMPARE(count_of(lines, "*** cannot write ./parameter"), int(parameter_saved == directory));
        QCOMPARE(count_of(lines, "*** cannot write ./sys_parameter"), int(sys_saved == directory));
        const QStringList kept_parameter = kept_files(app.dir, "parameter");
        const QStringList kept_sys = kept_files(app.dir, "sys_parameter");
        QCOMPARE(kept_parameter.size(), int(parameter_kept));
        QCOMPARE(kept_sys.size(), int(sys_kept));
        if (parameter_kept)
            QCOMPARE(app.dir.read(kept_parameter[0]), parameter);
        if (sys_kept)
            QCOMPARE(app.dir.read(kept_sys[0]), sys_parameter);
        QCOMPARE(count_of(lines, "*** ./parameter was not read whole; its old content is kept as ./parameter.unreadable-"),
                 int(parameter_kept));
        QCOMPARE(count_of(lines,
                          "*** ./sys_parameter was not read whole; its old content is kept as ./sys_parameter.unreadable-"),
                 int(sys_kept));

        qInfo("FIGURE settings, %s: start-up ms %lld", QTest::currentDataTag(), start_up_ms);
    }

    void unreadable_list_pieces_count_as_bands()
    {
        AppFixture app("100\n1\n0\n0\n1\n0,224\n0\n0\n0\n10,x,30\n8\n8\n0\n");
        StdoutCapture out;
        app.make();
        // One bad piece does not make the file damaged, so nothing is reported.
        QCOMPARE(count_of(out.lines(), "*** ./parameter"), 0);
        // The piece "x" becomes 0 but keeps its place. Dropping it would shift 30 from third to
        // second position.
        QCOMPARE(valid, (Ints{10, 0, 30}));
        QCOMPARE(mroi, (Ints{0, 224}));
    }

    void unusable_exposure_takes_the_safe_value()
    {
        // 1e39 is a well-formed number but beyond the largest float, about 3.4e38, so it cannot be
        // used as an exposure.
        AppFixture app("1e39\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n");
        StdoutCapture out;
        Widget& w = app.make();
        QCOMPARE(count_of(out.lines(), "*** ./parameter: the exposure line is no usable number"), 1);
        // The safe value must reach both the stored setting and the spin box, or the next save
        // would write something else than what is in use.
        QCOMPARE(file_explosure, 100.0f);
        QCOMPARE(w.ui->spinbox_explosure->value(), 100.0);
        // Only the exposure line is given up; the lines after it are still read, here the 7 on the
        // second one.
        QCOMPARE(file_encoder, 7);
    }

    void stale_temporaries_removed_at_start_up()
    {
        AppFixture app;
        // The three leftovers end in six letters or digits, while the operator's file ends in the
        // five of "notes" and must stay. One leftover is empty and is still counted and removed.
        app.dir.write("parameter.tmp-q7Rt2Z", "half a para");
        app.dir.write("sys_parameter.tmp-0000aa", "72");
        app.dir.write("sys_parameter.tmp-Zz9Yy8", "");
        app.dir.write("parameter.tmp-notes", "the operator's");
        StdoutCapture out;
        app.make();
        const QStringList lines = out.lines();
        // Each settings file has its own line with its own count, and the wording follows the
        // number: 1 file, 2 files.
        QVERIFY(lines.contains(">>> removed 1 unfinished temporary file of ./parameter >>>"));
        QVERIFY(lines.contains(">>> removed 2 unfinished temporary files of ./sys_parameter >>>"));
        QCOMPARE(QDir(app.dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden),
                 QStringList{"parameter.tmp-notes"});
    }
};

QTEST_MAIN(TestSettingsFaults)
#include "test_settings_faults.moc"
