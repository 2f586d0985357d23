// The lower machine: its one connection, valve maps, parameters, start and
// stop frames, and the restart on its error reports.
#include "widget.h"

#include "ui_widget.h"

#include "camera/camera.h"
#include "camera/rgb_camera.h"
#include "console.h"
#include "lamp_styles.h"
#include "links/lower_admission.h"
#include "links/lower_frames.h"
#include "pipeline/frame_handoff.h"
#include "settings/parameter.h"
#include "plant.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <string>

void Widget::take_lower_connection()
{
    console_line("new connection to lower machine!");
    QTcpSocket* next = tcp_server->nextPendingConnection();
    if (!next)
        return;
    const LowerVerdict verdict = admit_lower(plant.lower_machine_addresses,
                                             canonical_address(next->peerAddress().toString().toStdString()),
                                             current_lower_machine());
    if (!verdict.accepted()) {
        console_line(verdict.line);
        next->abort();
        next->deleteLater();
        return;
    }
    if (lower_socket) {
        // Only one lower machine is served; the old link's notifications
        // must not make us read the new one.
        disconnect(lower_socket, nullptr, this, nullptr);
        lower_socket->close();
        lower_socket->deleteLater();
    }
    lower_socket = next;
    lower_progress.start();
    // A run that already lost maps stays cut on the new link too: it has
    // not been told "st" and would place the rest one gap too early. Its
    // lamp stays yellow until a start lets maps flow to it.
    if (!running)
        lower_maps_cut = false;
    ui->lab_lowermachine_isconnect->setStyleSheet(lower_maps_cut ? lamp_yellow : lamp_green);
    connect(lower_socket, &QTcpSocket::readyRead, this, &Widget::readfrom_lower_machine);
    connect(lower_socket, &QTcpSocket::bytesWritten, this, [this] { lower_progress.start(); });
}

LowerCurrent Widget::current_lower_machine() const
{
    LowerCurrent current;
    current.present = lower_socket != nullptr;
    if (!lower_socket)
        return current;
    // One that has taken nothing for the stall time is gone, even if its
    // host vanished without closing.
    const bool stalled = lower_socket->bytesToWrite() > 0 && lower_progress.elapsed() >= lower_stall_ms;
    current.alive = lower_socket->state() == QAbstractSocket::ConnectedState && !stalled;
    current.address = canonical_address(lower_socket->peerAddress().toString().toStdString());
    return current;
}

Widget::LowerLink Widget::judge_lower_link(int frame_size)
{
    if (!lower_socket || lower_socket->state() != QAbstractSocket::ConnectedState)
        return LowerLink::gone;
    const qint64 waiting = lower_socket->bytesToWrite();
    if (waiting == 0) {
        // Nothing waits, so nothing is late: the clock starts with this map.
        lower_progress.start();
        return LowerLink::room;
    }
    // The event loop may not have run for a while (a blocked GUI thread), so
    // what the kernel takes now counts before the pause is judged: bytes that
    // queued meanwhile are no stall while the lower machine reads on.
    lower_socket->flush();
    if (lower_socket->bytesToWrite() < waiting)
        lower_progress.start();
    if (lower_progress.elapsed() >= lower_stall_ms)
        return LowerLink::stalled;
    if (lower_socket->bytesToWrite() + frame_size > lower_pending_bytes_limit)
        return LowerLink::full;
    return LowerLink::room;
}

void Widget::lower_link_down(LowerLink why)
{
    camera->stop_acquisition();
    rgb_camera->stop_acquisition();
    if (why == LowerLink::stalled)
        console_line("*** lower machine has taken nothing for " + std::to_string(lower_progress.elapsed()) + " ms ***");
    else if (why == LowerLink::full)
        console_line("*** lower machine is " + std::to_string(lower_socket->bytesToWrite()) + " bytes behind ***");
    console_line("*** lower machine connect failed! *** ");
    ui->lab_lowermachine_isconnect->setStyleSheet(lamp_yellow);
}

void Widget::get_valve_data(uint8_t* valve_data)
{
    const QByteArray frame = valve_map_frame(valve_data);
    const LowerLink link = judge_lower_link(frame.size());
    if (link == LowerLink::room && !lower_maps_cut) {
        lower_socket->write(frame);
        lower_socket->flush();
        return;
    }
    // Only the map that cuts the run says why; the rest are dropped with it.
    lower_link_down(lower_maps_cut ? LowerLink::gone : link);
    lower_maps_cut = true;
}

void Widget::readfrom_lower_machine()
{
    if (!running || !lower_socket)
        return;
    console_line(">>> receive error >>>");
    char report[8] = {};
    if (lower_socket->read(report, sizeof report) <= 0)
        return;
    restart_from_error();
    console_line(">>> restart ! >>>");
}

void Widget::send_after_start()
{
    // "st" opens a new run for the lower machine: maps may flow again, and
    // the lamp says so.
    lower_maps_cut = false;
    if (lower_socket && lower_socket->state() == QAbstractSocket::ConnectedState)
        ui->lab_lowermachine_isconnect->setStyleSheet(lamp_green);
    const QByteArray frames[] = {
        text_frame("sa", file_delay),
        text_frame("sc", file_encoder),
        text_frame("sv", file_valve),
        start_frame(),
    };
    for (const QByteArray& frame : frames)
        if (lower_socket && lower_socket->isWritable())
            lower_socket->write(frame);
}

void Widget::send_stop_frame()
{
    if (!lower_socket || !lower_socket->isWritable())
        return;
    lower_socket->write(stop_frame());
    lower_socket->flush();
}

void Widget::restart_from_error()
{
    camera->stop_acquisition();
    rgb_camera->stop_acquisition();
    // Frames left unpaired by the run before must not pair with new ones.
    begin_frame_run();
    send_stop_frame();
    running = false;
    QThread::msleep(static_cast<unsigned long>(plant.error_restart_pause_ms));
    camera->start_acquisition();
    rgb_camera->start_acquisition();
    if (lower_socket && lower_socket->isWritable())
        send_after_start();
    running = true;
    console_line("restart success");
}

void Widget::on_btn_set_lower_clicked()
{
    file_delay = ui->spinbox_delaytime->value();
    file_delay_rgb = ui->spinbox_delaytime_rgb->value();
    file_encoder = ui->spinbox_encoder->value();
    file_valve = ui->spinbox_valve->value();
    file_padding = ui->spinbox_padding->value();
}
