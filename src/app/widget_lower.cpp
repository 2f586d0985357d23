// The lower machine: its one connection, valve maps, parameters, start and
// stop frames, and the restart on its error reports.
#include "widget.h"

#include "ui_widget.h"

#include "camera/camera.h"
#include "camera/rgb_camera.h"
#include "threads/console.h"
#include "lamp_styles.h"
#include "links/lower_admission.h"
#include "links/lower_frames.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/send_thread.h"
#include "pipeline/shared_belt_placer.h"
#include "settings/parameter.h"
#include "settings/plant.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <string>
#include <sys/socket.h>
#include <time.h>

static int64_t monotonic_ms()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

void Widget::take_lower_connection()
{
    console_line("new connection to lower machine!");
    QTcpSocket* next = tcp_server->nextPendingConnection();
    if (!next)
        return;
    const std::string address = canonical_address(next->peerAddress().toString().toStdString());
    const LowerCurrent current = current_lower_machine();
    const int64_t now = monotonic_ms();
    const LowerAllowList list{plant.lower_machine_addresses, plant.lower_machine_addresses_fault};
    const LowerVerdict verdict = admit_lower(list, address, current, lower_replacements.room(now));
    if (!verdict.accepted()) {
        const std::string line = lower_refusals.refused(
            now, verdict.kind, address,
            verdict.kind == LowerVerdict::refuse_list ? plant.lower_machine_addresses_fault
                                                      : lower_replacements.describe());
        if (!line.empty())
            console_line(line);
        next->abort();
        next->deleteLater();
        return;
    }
    if (verdict.kind == LowerVerdict::replace)
        lower_replacements.spend(now);
    if (lower_socket) {
        // Only one lower machine is served; the old link's notifications
        // must not make us read the new one.
        let_lower_link_go(true);
        disconnect(lower_socket, nullptr, this, nullptr);
        lower_socket->deleteLater();
    }
    lower_socket = next;
    lower_socket->setReadBufferSize(lower_read_buffer_bytes);
    if (!lower_clock) {
        lower_clock = new QTimer(this);
        connect(lower_clock, &QTimer::timeout, this, [this] { lower_backlog.advance(monotonic_ms()); });
        lower_clock->start(100);
    }
    connect(lower_socket, &QTcpSocket::readyRead, this, &Widget::readfrom_lower_machine);
    if (running) {
        bring_lower_into_run();
        return;
    }
    say_lower_maps_dropped();
    lower_maps_cut = false;
    ui->lab_lowermachine_isconnect->setStyleSheet(lamp_green);
}

void Widget::watch_lower_admission()
{
    if (!plant.lower_machine_addresses_fault.empty())
        ui->lab_lowermachine_isconnect->setStyleSheet(lamp_red);
    auto* tally = new QTimer(this);
    connect(tally, &QTimer::timeout, this, &Widget::say_lower_refusals);
    tally->start(500);
}

void Widget::say_lower_refusals()
{
    const std::string line = lower_refusals.due(monotonic_ms());
    if (!line.empty())
        console_line(line);
}

void Widget::show_lower_lamp_down()
{
    QLabel* lamp = ui->lab_lowermachine_isconnect;
    if (!plant.lower_machine_addresses_fault.empty())
        lamp->setStyleSheet(lamp_red);
    // Yellow says a link that was up is lost; one never up stays unlit.
    else if (lamp->styleSheet() == lamp_green)
        lamp->setStyleSheet(lamp_yellow);
}

void Widget::bring_lower_into_run()
{
    // The lower machine counts its places from "st": the maps that follow it
    // are the next places of the belt. The cameras ran on while it was away
    // (a restart would leave the belt unjudged for as long).
    send_after_start();
    console_line(">>> lower machine connected while sorting: brought into the run >>>");
}

void Widget::write_lower(const QByteArray& frame, bool map)
{
    lower_backlog.written(lower_socket->write(frame), map);
}

void Widget::let_lower_link_go(bool close)
{
    if (lower_socket && lower_socket->state() == QAbstractSocket::ConnectedState) {
        lower_socket->flush();
        lower_backlog.waiting(lower_socket->bytesToWrite() + kernel_unsent_bytes(lower_socket->socketDescriptor()));
    }
    const int lost = lower_backlog.clear();
    if (lost > 0)
        console_line(lower_lost_line(lost));
    if (close && lower_socket) {
        // Reset, not closed: what the kernel still holds must not reach the
        // peer after it was counted lost.
        const linger reset{1, 0};
        if (lower_socket->socketDescriptor() >= 0)
            ::setsockopt(int(lower_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        lower_socket->abort();
    }
}

LowerCurrent Widget::current_lower_machine() const
{
    LowerCurrent current;
    current.present = lower_socket != nullptr;
    if (!lower_socket)
        return current;
    // One whose oldest map has waited past the late limit is gone, even if
    // its host vanished without closing.
    const bool stalled = lower_backlog.oldest_age_ms() > lower_late_ms;
    current.alive = lower_socket->state() == QAbstractSocket::ConnectedState && !stalled;
    current.address = canonical_address(lower_socket->peerAddress().toString().toStdString());
    return current;
}

Widget::LowerLink Widget::judge_lower_link(int frame_size)
{
    lower_backlog.advance(monotonic_ms());
    if (!lower_socket || lower_socket->state() != QAbstractSocket::ConnectedState)
        return LowerLink::gone;
    // The event loop may not have run for a while (a held GUI thread): what
    // the kernel takes now counts before the age is judged.
    if (lower_socket->bytesToWrite() > 0)
        lower_socket->flush();
    lower_backlog.waiting(lower_socket->bytesToWrite() + kernel_unsent_bytes(lower_socket->socketDescriptor()));
    if (lower_backlog.oldest_age_ms() > lower_late_ms)
        return LowerLink::late;
    if (lower_socket->bytesToWrite() + frame_size > lower_pending_bytes_limit)
        return LowerLink::full;
    return LowerLink::room;
}

void Widget::lower_link_down(LowerLink why)
{
    if (why == LowerLink::late)
        console_line(lower_late_line(lower_backlog.oldest_age_ms(), lower_late_ms));
    else if (why == LowerLink::full)
        console_line("*** lower machine is " + std::to_string(lower_socket->bytesToWrite()) + " bytes behind ***");
    console_line("*** lower machine connect failed! *** ");
    show_lower_lamp_down();
}

void Widget::say_lower_maps_dropped()
{
    if (lower_maps_dropped > 0)
        console_line(lower_dropped_line(lower_maps_dropped));
    lower_maps_dropped = 0;
}

void Widget::get_valve_data(uint8_t* valve_data)
{
    // A map of a run that ended fires on stems it never saw: after "sp",
    // and after the next "st", it is not sent.
    const std::optional<uint64_t> run = send_thread->run_of_map(valve_data);
    // Laid on the slots of a lower machine before its last "st": off its slots.
    const std::optional<uint64_t> anchor = send_thread->anchor_of_map(valve_data);
    const bool of_ended_run =
        !running || (run && *run != current_frame_run()) || (anchor && *anchor < lower_slots_anchor);
    if (valve_map_taken_hook)
        valve_map_taken_hook(of_ended_run);
    if (of_ended_run) {
        ++maps_of_ended_runs;
        return;
    }
    const QByteArray frame = valve_map_frame(valve_data);
    const LowerLink link = judge_lower_link(frame.size());
    if (link == LowerLink::room && !lower_maps_cut) {
        write_lower(frame, true);
        lower_socket->flush();
        return;
    }
    // The cameras run on: a lower machine that is back connects anew and
    // gets the maps from the next place on. Only the map that cuts the run
    // says why; the rest are counted, and said when it ends.
    ++lower_maps_dropped;
    if (lower_maps_cut)
        return;
    lower_link_down(link);
    lower_cut_late = link == LowerLink::late || link == LowerLink::full;
    // A late link is let go: its maps are of no use.
    let_lower_link_go(lower_cut_late);
    lower_maps_cut = true;
}

void Widget::readfrom_lower_machine()
{
    if (!lower_socket)
        return;
    // Nothing but an error report while sorting runs has a use: what comes
    // while stopped is read and dropped, so it never piles up (the socket
    // holds lower_read_buffer_bytes at most meanwhile).
    char report[8] = {};
    if (!running) {
        while (lower_socket->read(report, sizeof report) > 0) {
        }
        return;
    }
    console_line(">>> receive error >>>");
    if (lower_socket->read(report, sizeof report) <= 0)
        return;
    restart_from_error();
    console_line(">>> restart ! >>>");
}

void Widget::send_after_start()
{
    // "st" opens a new run for the lower machine: maps may flow again, and
    // the lamp says so.
    say_lower_maps_dropped();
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
            write_lower(frame);
    anchor_lower_slots();
}

void Widget::anchor_lower_slots()
{
    if (!lower_socket || lower_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // The lower machine counts its slots from the pulse "st" reaches it on.
    // Cameras that run already have placed the belt, so the maps from here
    // on are laid onto its slots; at a start of sorting nothing is placed
    // yet and slot 0 begins where the cameras began.
    lower_socket->flush();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (belt_placer.run_pulse_at(now_ns))
        lower_slots_anchor = send_thread->anchor_slots(current_frame_run(), now_ns);
}

void Widget::send_stop_frame()
{
    if (!lower_socket || !lower_socket->isWritable())
        return;
    write_lower(stop_frame());
    lower_socket->flush();
}

void Widget::restart_from_error()
{
    camera->stop_acquisition();
    rgb_camera->stop_acquisition();
    // Frames left unpaired by the run before must not pair with new ones.
    begin_sorting_run();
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
