#include "app_fixture.h"

#include <QTest>

// '<' clicks delete, 'C' clicks clear, and any other character clicks the button named after it. A
// failed check leaves only this helper, and the calling test goes on.
static void type(Widget& w, const QString& keys)
{
    for (QChar key : keys) {
        QString name = key == '<' ? "btn_del" : key == 'C' ? "btn_clear" : QString("btn_") + key;
        auto* b = w.findChild<QAbstractButton*>(name);
        QVERIFY2(b, qPrintable(name));
        QTest::mouseClick(b, Qt::LeftButton);
    }
}

// The password page shown and `keys` typed on its keypad.
static void type_on_password_page(Widget& w, const QString& keys)
{
    w.show_page(4);
    // Lets the page change take effect before the first click.
    QApplication::processEvents();
    type(w, keys);
}

class TestKeypad : public QObject {
    Q_OBJECT
private slots:
    void entries_data()
    {
        QTest::addColumn<QByteArray>("password_line");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("opens");
        QTest::newRow("right password") << QByteArray("1234") << "1234" << true;
        QTest::newRow("one digit too many") << QByteArray("1234") << "12345" << false;
        // Goes through 1299, back to 12 after two deletes, and on to 1234.
        QTest::newRow("corrected with delete") << QByteArray("1234") << "1299<<34" << true;
        QTest::newRow("delete on empty") << QByteArray("1234") << "<<1234" << true;
        QTest::newRow("cleared") << QByteArray("1234") << "99C1234" << true;
        // An empty second line is a password like any other, so an empty entry equals it.
        QTest::newRow("empty password, empty entry") << QByteArray("") << "" << true;
        QTest::newRow("empty entry, password set") << QByteArray("1234") << "" << false;
        // The carriage return stays in the line, so the password has five bytes and the four typed
        // digits cannot equal it.
        QTest::newRow("carriage return never matches") << QByteArray("1234\r") << "1234" << false;
    }
    void entries()
    {
        QFETCH(QByteArray, password_line);
        QFETCH(QString, keys);
        QFETCH(bool, opens);
        AppFixture app(default_parameter_file, "0\n" + password_line + "\n0\n");
        Widget& w = app.make();
        type_on_password_page(w, keys);
        // The click does not return while the box is open; the catcher's timer closes it from
        // within the box's event loop.
        ModalBoxCatcher box;
        QTest::mouseClick(w.ui->btn_ensure, Qt::LeftButton);
        QCOMPARE(box.seen, !opens);
        if (!opens) {
            QCOMPARE(box.title, QString("提示"));
            QCOMPARE(box.text, QString("密码错误！"));
        }
        // Page 2 holds the settings, page 4 the keypad.
        QCOMPARE(w.ui->tabWidget->currentIndex(), opens ? 2 : 4);
        QCOMPARE(w.ui->btn_capture->isEnabled(), opens);
        QVERIFY(w.ui->line_password->text().isEmpty());
        // The entry is emptied either way: the right password alone opens now.
        if (!opens && !password_line.endsWith('\r')) {
            // Had "12345" been left in place, these digits would make "123451234" and the page
            // would stay shut. The carriage return row is left out because no button types that
            // character.
            type(w, QString::fromUtf8(password_line));
            QTest::mouseClick(w.ui->btn_ensure, Qt::LeftButton);
            QCOMPARE(w.ui->tabWidget->currentIndex(), 2);
        }
    }

    // A new installation or a short file: three lines are assumed, line 2
    // empty. An empty entry opens the page, a stop writes the empty line
    // back, and the next start-up opens the same way.
    void a_fresh_machine_opens_on_an_empty_entry_data()
    {
        QTest::addColumn<QByteArray>("sys_parameter");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("file missing") << QByteArray() << QByteArray("0\n\n0\n");
        QTest::newRow("empty file") << QByteArray("") << QByteArray("0\n\n0\n");
        QTest::newRow("one line") << QByteArray("7200\n") << QByteArray("7200\n\n0\n");
        QTest::newRow("NUL bytes only") << QByteArray(64, '\0') << QByteArray("0\n\n0\n");
    }
    void a_fresh_machine_opens_on_an_empty_entry()
    {
        QFETCH(QByteArray, sys_parameter);
        QFETCH(QByteArray, written);
        AppFixture app(default_parameter_file, sys_parameter);
        for (int start_up = 0; start_up < 2; ++start_up) {
            Widget& w = app.make();
            type_on_password_page(w, "");
            ModalBoxCatcher box;
            QTest::mouseClick(w.ui->btn_ensure, Qt::LeftButton);
            QVERIFY(!box.seen);
            QCOMPARE(w.ui->tabWidget->currentIndex(), 2);
            QVERIFY(w.ui->btn_capture->isEnabled());
            w.ui->btn_start->click();
            w.ui->btn_stop->click();
            QCOMPARE(app.dir.read("sys_parameter"), written);
            app.widget.reset();
        }
    }

    void back_keeps_the_asterisks()
    {
        AppFixture app;
        Widget& w = app.make();
        type_on_password_page(w, "123");
        QTest::mouseClick(w.ui->btn_back, Qt::LeftButton);
        QCOMPARE(w.ui->tabWidget->currentIndex(), 0);
        w.show_page(1);
        QApplication::processEvents();
        QTest::mouseClick(w.ui->btn_1to2, Qt::LeftButton);
        QCOMPARE(w.ui->tabWidget->currentIndex(), 4);
        QCOMPARE(w.ui->line_password->text(), QString("***"));
        type(w, "7");
        // One asterisk, not four: the three still shown belong to the entry left behind, and the
        // first new key starts over.
        QCOMPARE(w.ui->line_password->text(), QString("*"));
    }

    void nothing_printed()
    {
        AppFixture app;
        Widget& w = app.make();
        w.show_page(4);
        // The capture begins after the Widget is up, so its start messages do not count; only the
        // typing and the confirmation must stay silent.
        StdoutCapture out;
        type(w, "1234");
        QTest::mouseClick(w.ui->btn_ensure, Qt::LeftButton);
        QVERIFY(out.text().isEmpty());
    }
};

QTEST_MAIN(TestKeypad)
#include "test_keypad.moc"
