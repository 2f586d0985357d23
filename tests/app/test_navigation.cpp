#include "app_fixture.h"

#include <QTest>

class TestNavigation : public QObject {
    Q_OBJECT
private slots:
    void pages_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("to");
        QTest::newRow("enter sorting") << 0 << "btn_goto_sort" << 1;
        QTest::newRow("valve test") << 0 << "btn_0to3" << 3;
        QTest::newRow("sorting back") << 1 << "btn_1to0" << 0;
        // The button leads to the keypad on page 4 and not straight to the settings on page 2.
        QTest::newRow("settings through the keypad") << 1 << "btn_1to2" << 4;
        QTest::newRow("settings back") << 2 << "btn_2to1" << 1;
        QTest::newRow("valve test back") << 3 << "btn_3to0" << 0;
        QTest::newRow("keypad back") << 4 << "btn_back" << 0;
    }
    void pages()
    {
        QFETCH(int, from);
        QFETCH(QString, button);
        QFETCH(int, to);
        AppFixture app;
        Widget& w = app.make();
        w.show_page(from);
        QApplication::processEvents();
        auto* b = w.findChild<QAbstractButton*>(button);
        // Stops the row on a misspelt button name before the click would use a null pointer.
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(w.ui->tabWidget->currentIndex(), to);
    }

    // The tab bar is hidden, but the tab widget's own keys would still page
    // to the settings past the keypad lock.
    void tab_keys_change_no_page_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        const int ctrl = int(Qt::ControlModifier);
        const int ctrl_shift = int(Qt::ControlModifier | Qt::ShiftModifier);
        for (int page : {0, 1, 3, 4}) {
            QTest::addRow("Ctrl+Tab from page %d", page) << page << int(Qt::Key_Tab) << ctrl;
            QTest::addRow("Ctrl+Shift+Tab from page %d", page) << page << int(Qt::Key_Backtab) << ctrl_shift;
            QTest::addRow("Ctrl+Shift+Tab as Tab from page %d", page) << page << int(Qt::Key_Tab) << ctrl_shift;
        }
    }
    void tab_keys_change_no_page()
    {
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        AppFixture app;
        Widget& w = app.make();
        w.show_page(from);
        QApplication::processEvents();
        // At the tab widget itself and at a widget of the page, whose
        // unhandled keys go up to it.
        QWidget* page = w.ui->tabWidget->currentWidget();
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(w.ui->tabWidget, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QTest::keyClick(page, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QCOMPARE(w.ui->tabWidget->currentIndex(), from);
        }
    }

    // A slot connected by hand whose name also matches the by-name pattern
    // would run twice per click; every keypad key must add exactly one digit.
    void one_click_runs_its_handler_once()
    {
        AppFixture app;
        Widget& w = app.make();
        w.show_page(4);
        QApplication::processEvents();
        const char* keys[] = {"btn_1", "btn_2", "btn_3", "btn_4", "btn_5", "btn_6", "btn_7", "btn_8", "btn_9", "btn_0"};
        int typed = 0;
        for (const char* key : keys) {
            QTest::mouseClick(w.findChild<QAbstractButton*>(key), Qt::LeftButton);
            ++typed;
            // Checked after each click, so a key handled twice fails at once: the first would
            // already show two asterisks instead of one.
            QCOMPARE(w.ui->line_password->text(), QString(typed, '*'));
        }
    }
};

QTEST_MAIN(TestNavigation)
#include "test_navigation.moc"
