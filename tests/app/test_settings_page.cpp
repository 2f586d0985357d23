/*
 * Checks how the settings page, the parameter globals and the two files on disk agree, by building
 * a Widget on a fixture directory and pressing the page's buttons. Values go from the files to
 * globals and page while make() runs, and back from the page on a click. The buttons differ in how
 * far they carry them: to the globals, or on to the disk.
 */
#include "app_fixture.h"

#include "settings/parameter.h"

#include <QTest>

class TestSettingsPage : public QObject {
    Q_OBJECT
private slots:
    void file_values_shown_and_kept()
    {
        AppFixture app;
        Widget& w = app.make();
        QCOMPARE(w.ui->spinbox_padding->value(), 99);
        // The global keeps the file's 150 while the spin box shows 99; loading does not copy the
        // shown value back.
        QCOMPARE(file_padding.load(), 150);
        QCOMPARE(w.ui->spinbox_explosure->value(), 120.5);
        QCOMPARE(w.ui->lineEdit_MROI->text(), QString("0,100,200,50"));
        QCOMPARE(mroi, (std::vector<int>{0, 100, 200, 50}));
        QCOMPARE(valid, (std::vector<int>{10, 10, 3}));
        QCOMPARE(w.ui->spinbox_threshold->value(), 16);
        QCOMPARE(w.ui->label_lamptime->text(), QString("2"));
        QCOMPARE(w.ui->label_runtime->text(), QString("3"));
    }

    void save_writes_the_page()
    {
        AppFixture app;
        Widget& w = app.make();
        w.ui->btn_set->click();
        // Saving takes the padding from the spin box, so 150 becomes 99 here and in the file's
        // last line.
        QCOMPARE(file_padding.load(), 99);
        QCOMPARE(app.dir.read("parameter"),
                 QByteArray("120.500000\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n99\n"));
    }

    void camera_button_changes_texts_not_lists()
    {
        AppFixture app;
        Widget& w = app.make();
        w.ui->lineEdit_MROI->setText("5,6");
        w.ui->lineEdit_VALID->setText("1");
        w.ui->btn_set_camera->click();
        QCOMPARE(file_mroi, std::string("5,6"));
        QCOMPARE(file_valid, std::string("1"));
        QCOMPARE(mroi, (std::vector<int>{0, 100, 200, 50}));
        QCOMPARE(valid, (std::vector<int>{10, 10, 3}));
        // Nothing is written by this button.
        QCOMPARE(app.dir.read("parameter"), default_parameter_file);
    }

    void missing_files_start_with_safe_values()
    {
        AppFixture app{QByteArray(), QByteArray()};
        StdoutCapture out;
        Widget& w = app.make();
        // The optional group lets one pattern match complaints about both ./parameter and
        // ./sys_parameter.
        QStringList problems = out.lines().filter(QRegularExpression("^\\*\\*\\* \\./(sys_)?parameter: "));
        QCOMPARE(problems.size(), 2);
        QVERIFY(!mroi.empty());
        QVERIFY(!valid.empty());
        QVERIFY(file_threshold >= 1 && file_threshold <= 16);
        QCOMPARE(w.ui->label_lamptime->text(), QString("0"));
    }

    void lamp_reset_rewrites_counters()
    {
        AppFixture app(default_parameter_file, "3600\n1234\n12345\n");
        Widget& w = app.make();
        w.ui->btn_lamp_reset->click();
        // Just the first counter is cleared. The run time label stays at 3, which fits 12345 /
        // 3600 = 3.4 without its fraction.
        QCOMPARE(app.dir.read("sys_parameter"), QByteArray("0\n1234\n12345\n"));
        QCOMPARE(w.ui->label_lamptime->text(), QString("0"));
        QCOMPARE(w.ui->label_runtime->text(), QString("3"));
    }
};

QTEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
