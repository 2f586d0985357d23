// power_loss_target DIR [ROUNDS]
//
// Runs the program on the simulated plant in DIR and, for ever (or ROUNDS
// rounds, then ends normally), goes through
// what rewrites the files that must survive a power loss: a stop of sorting
// (./sys_parameter), a save of the settings page (./parameter), a lamp reset
// (./sys_parameter) and a black and a white reference capture (./black,
// ./white). Each round writes new values, so an old and a new file differ.

#include "loopback_plant.h"
#include "PvSim.h"
#include "camera/camera.h"
#include "ui_widget.h"
#include "widget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>

static void wait_until(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QApplication::processEvents();
        QThread::msleep(2);
    }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: power_loss_target DIR [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 0;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QDir::setCurrent(argv[1]);
    PowerCommandLog log;
    point_plant_at_loopback(argv[1], &log);
    pvsim::reset();
    QApplication app(argc, argv);
    Widget w;
    for (int round = 1; rounds <= 0 || round <= rounds; ++round) {
        w.On_btn_stop_clicked();
        w.ui->spinbox_explosure->setValue(100 + round % 1000);
        w.ui->spinbox_encoder->setValue(round % 1000);
        w.ui->btn_set->click();
        w.ui->btn_lamp_reset->click();
        pvsim::set_view(round % 2 ? pvsim::View::Dark : pvsim::View::WhiteTile);
        (round % 2 ? w.ui->btn_black : w.ui->btn_white)->click();
        wait_until([] { return !camera->acquiring(); }, 5000);
        std::printf("round %d\n", round);
        std::fflush(stdout);
    }
    return 0;
}
