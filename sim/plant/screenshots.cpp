#include "screenshots.h"

#include "plant_console.h"
#include "widget.h"

#include "ui_widget.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>


int save_screenshots(Widget& w, const QString& dir)
{
    QDir().mkpath(dir);
    // A screen smaller than the form (the offscreen platform's is 800 x 600)
    // would cut every page off: the window takes the form's own size.
    const QRect form = w.ui->tabWidget->geometry();
    if (w.width() < form.right() + 1 || w.height() < form.bottom() + 1) {
        w.setWindowState(Qt::WindowNoState);
        w.resize(form.right() + 1, form.bottom() + 1);
    }
    const int current = w.ui->tabWidget->currentIndex();
    int saved = 0;
    for (int k = 0; k < 5; ++k) {
        const int page = (current + k) % 5;
        w.show_page(page);
        QApplication::processEvents();
        const QString path = QDir(dir).filePath(QString("page-%1.png").arg(page));
        if (w.grab().save(path)) {
            ++saved;
            plant_say("screenshot " + path.toStdString());
        } else {
            plant_complain("cannot save " + path.toStdString());
        }
    }
    w.show_page(current);
    return saved;
}
