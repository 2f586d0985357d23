#pragma once
// A Widget on the simulated plant in a working directory of its own, with
// every endpoint on loopback and the power commands recorded.

#include "loopback_plant.h"
#include "PvSim.h"
#include "stdout_capture.h"
#include "widget.h"
#include "work_dir.h"

#include "ui_widget.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <memory>

inline const QByteArray default_parameter_file =
    "120.5\n7\n30\n40\n9\n0,100,200,50\n10\n20\n30\n10,10,3\n16\n5\n150\n";
inline const QByteArray default_sys_parameter_file = "7200\n1234\n10800\n";

enum class Cameras { absent, present };

struct AppFixture {
    // Without cameras a Widget starts at once; with them, the spectral
    // camera's configuration takes its three seconds of shutter moves.
    explicit AppFixture(const QByteArray& parameter = default_parameter_file,
                        const QByteArray& sys_parameter = default_sys_parameter_file,
                        Cameras cameras = Cameras::absent)
    {
        pvsim::reset();
        if (cameras == Cameras::absent)
            pvsim::clear_network();
        if (!parameter.isNull())
            dir.write("parameter", parameter);
        if (!sys_parameter.isNull())
            dir.write("sys_parameter", sys_parameter);
        point_plant_at_loopback(dir.path().toStdString(), &power);
    }

    Widget& make()
    {
        widget = std::make_unique<Widget>();
        return *widget;
    }

    WorkDir dir;
    PowerCommandLog power;
    std::unique_ptr<Widget> widget;
};

// The console without the notices of absent cameras, which a Widget on a
// plant without cameras prints for every start and stop of acquisition.
inline QStringList without_camera_notices(const QStringList& lines)
{
    QStringList kept;
    for (const QString& line : lines)
        if (!line.startsWith("*** spectral camera is not initialised") && !line.startsWith("*** RGB camera is not initialised"))
            kept << line;
    return kept;
}

// Answers the next modal message box with OK and returns its title and text.
struct ModalBoxCatcher {
    QString title;
    QString text;
    bool seen = false;
    QTimer timer;

    ModalBoxCatcher()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            seen = true;
            box->accept();
            timer.stop();
        });
        timer.start();
    }
};
