#include "screenshots.h"

#include "plant_console.h"
#include "widget.h"

#include "ui_widget.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTabWidget>


namespace {

void fit_the_form(Widget& w)
{
    // A screen smaller than the form (the offscreen platform's is 800 x 600)
    // would cut every page off: the window takes the form's own size.
    const QRect form = w.ui->tabWidget->geometry();
    if (w.width() < form.right() + 1 || w.height() < form.bottom() + 1) {
        w.setWindowState(Qt::WindowNoState);
        w.resize(form.right() + 1, form.bottom() + 1);
    }
}

}  // namespace

bool save_part(Widget& w, int page, QWidget* part, const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    fit_the_form(w);
    const int current = w.ui->tabWidget->currentIndex();
    w.show_page(page);
    QApplication::processEvents();
    const bool saved = part->grab().save(path);
    w.show_page(current);
    if (saved)
        plant_say("screenshot " + path.toStdString());
    else
        plant_complain("cannot save " + path.toStdString());
    return saved;
}

int save_screenshots(Widget& w, const QString& dir)
{
    QDir().mkpath(dir);
    fit_the_form(w);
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
