// Runs the program on the simulated plant: every endpoint on loopback or in a
// working directory of its own, the power commands recorded.
//
//   sorter_plant [--offscreen] [--seconds N] [--screenshots DIR] [--workdir DIR]
//
// --seconds N   end after N seconds through the power-off button (0: run
//               until the window is closed); default 10
// --screenshots save a PNG of each of the five pages into DIR, then end

#include "loopback_plant.h"
#include "plant.h"
#include "widget.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct Options {
    bool offscreen = false;
    int seconds = 10;
    QString screenshots;
    QString workdir;
};

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        QString arg = argv[i];
        auto next = [&]() -> QString { return i + 1 < argc ? QString(argv[++i]) : QString(); };
        if (arg == "--offscreen")
            o.offscreen = true;
        else if (arg == "--seconds")
            o.seconds = next().toInt();
        else if (arg == "--screenshots")
            o.screenshots = next();
        else if (arg == "--workdir")
            o.workdir = next();
        else
            std::fprintf(stderr, "sorter_plant: unknown option %s\n", argv[i]);
    }
    return o;
}

void write_if_absent(const QString& name, const QByteArray& content)
{
    QFile f(name);
    if (f.exists())
        return;
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
}

// Settings that suit the simulated cameras: one region of 224 sensor rows,
// 22 bands for the classifier.
void prepare_working_directory()
{
    write_if_absent("parameter",
                    "100.000000\n1\n0\n0\n1\n0,224\n120\n60\n20\n"
                    "10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,170,180,190,200,210,220\n"
                    "8\n8\n2\n");
    write_if_absent("sys_parameter", "0\n1234\n0\n");
    QDir().mkpath("image");
    QFile::copy(QStringLiteral(SORTER_SOURCE_DIR "/image/lorv.jpg"), "image/lorv.jpg");
}

void save_screenshots(Widget& w, const QString& dir)
{
    QDir().mkpath(dir);
    for (int page = 0; page < 5; ++page) {
        w.show_page(page);
        QApplication::processEvents();
        QString path = QDir(dir).filePath(QString("page-%1.png").arg(page));
        if (!w.grab().save(path))
            std::fprintf(stderr, "sorter_plant: cannot save %s\n", qPrintable(path));
        else
            std::printf("screenshot %s\n", qPrintable(path));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = parse_options(argc, argv);
    if (options.offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    std::unique_ptr<QTemporaryDir> temp;
    QString dir = options.workdir;
    if (dir.isEmpty()) {
        temp = std::make_unique<QTemporaryDir>();
        dir = temp->path();
    }
    QDir().mkpath(dir);
    QDir::setCurrent(dir);
    std::printf("sorter_plant: working directory %s\n", qPrintable(dir));
    prepare_working_directory();

    PowerCommandLog power_log;
    point_plant_at_loopback(dir.toStdString(), &power_log);
    auto record_and_quit = plant.run_shell_command;
    plant.run_shell_command = [record_and_quit](const std::string& command) {
        record_and_quit(command);
        std::printf("sorter_plant: the machine would now run \"%s\"\n", command.c_str());
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return 0;
    };

    QApplication app(argc, argv);
    Widget w;
    w.show();

    if (!options.screenshots.isEmpty()) {
        QTimer::singleShot(500, &w, [&] {
            save_screenshots(w, options.screenshots);
            QCoreApplication::quit();
        });
    } else if (options.seconds > 0) {
        QTimer::singleShot(options.seconds * 1000, &w, [&] { w.power_off(); });
    }
    return app.exec();
}
