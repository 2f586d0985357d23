// Start and stop of sorting.
#include "widget.h"

#include "pipeline/valve_deadline.h"

#include "ui_widget.h"

#include "lamp_styles.h"

#include "camera/camera.h"
#include "camera/rgb_camera.h"
#include "threads/console.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/send_thread.h"
#include "pipeline/shared_belt_placer.h"
#include "pipeline/spectral_frames.h"
#include "pipeline/valve_deadline.h"
#include "settings/plant.h"
#include "settings/parameter.h"
#include "settings/system_record.h"
#include "sorting_alarm.h"

#include <QApplication>
#include <QTcpSocket>

#include <chrono>

namespace {

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Starts and stops a sorting run across the cameras, the PLC, the lower machine, the monitor and
// the run counters. Each button handler first asks the sequences table and goes on only if the
// answer is now. It then runs its sequence to the end on the calling thread and gives whatever
// request the table kept meanwhile to run_kept_request. running turns true only near the end of a
// start that passed all its camera settings.
void Widget::set_reference_buttons_enabled(bool enabled)
{
    ui->btn_black->setEnabled(enabled);
    ui->btn_rgb_black->setEnabled(enabled);
    ui->btn_white->setEnabled(enabled);
    ui->btn_rgb_white->setEnabled(enabled);
}

bool Widget::ask_for(OperatorRequest request)
{
    const MachineState state = sequences.state(running);
    const RequestOutcome outcome = sequences.ask(request, running);
    if (outcome == RequestOutcome::refuse)
        console_line(refusal_line(state, request));
    return outcome == RequestOutcome::now;
}

void Widget::end_of(OperatorRequest request)
{
    run_kept_request(sequences.end(request));
}

void Widget::On_btn_start_clicked()
{
    if (!ask_for(OperatorRequest::start))
        return;
    start_sequence();
    end_of(OperatorRequest::start);
}

void Widget::On_btn_stop_clicked()
{
    if (!ask_for(OperatorRequest::stop))
        return;
    stop_sequence();
    end_of(OperatorRequest::stop);
}

void Widget::run_kept_request(std::optional<OperatorRequest> request)
{
    if (request == OperatorRequest::start)
        On_btn_start_clicked();
    else if (request == OperatorRequest::stop)
        On_btn_stop_clicked();
    else if (request == OperatorRequest::power_off)
        monitor_power_off();
}

// Lets pending events through once, for the buttons' repaint: what arrives
// meanwhile asks the table.
void Widget::start_sequence()
{
    end_reference_capture();
    ui->btn_stop->setEnabled(true);
    ui->btn_start->setEnabled(false);
    set_reference_buttons_enabled(false);
    QApplication::processEvents();
    watch_camera_links();
    // A camera lost in the last run may be back.
    if (!cameras_up.both())
        revive_cameras();
    const std::string without = start_without_cameras_line(cameras_up);
    if (!without.empty()) {
        console_line(without);
        ui->lab_info->setText(QString::fromStdString(sorting_alarm_text(cause_no_cameras)));
        ui->lab_info->setStyleSheet(lamp_yellow);
    }

    if (!camera->set_enum("TriggerMode", "On").IsOK()) {
        console_line("*** Set Internal TriggerMode Failed! *** ");
        return;
    }
    if (!camera->set_enum("TriggerSource", "Line0").IsOK()) {
        console_line("*** Set Internal TriggerSource Failed! *** ");
        return;
    }
    if (!rgb_camera->set_enum("LineTriggerMode", "On").IsOK()) {
        console_line("set triggermode failed");
        return;
    }
    if (!rgb_camera->set_enum("LineTriggerSource", "Line2").IsOK()) {
        console_line("set triggersource failed");
        return;
    }
    plc_auto_start();
    start_counting(*record);
    // Both cameras pair from the same moment: nothing of an earlier run.
    begin_sorting_run();
    begin_map_watch();
    camera->register_callback_acquisition();
    camera->start_acquisition();
    rgb_camera->start_acquisition();
    ui->lab_info->setText("开始");
    ui->lab_info->setStyleSheet(QString());
    map_health_warned = false;
    console_line(">>> start acquisition >>>");
    ui->btn_1to2->setEnabled(false);
    if (lower_socket && lower_socket->isWritable())
        send_after_start();
    running = true;
    send_monitor_message('1');
}

void Widget::begin_sorting_run()
{
    begin_frame_run();
    // The settings may have changed since the last start.
    send_thread->late_after_pairs = plant.classifier_late_after_pairs >= 0 ? plant.classifier_late_after_pairs
                                                                           : places_a_map_may_wait(file_delay);
}

void Widget::stop_sequence()
{
    camera->stop_acquisition();
    rgb_camera->stop_acquisition();
    send_stop_frame();
    say_lower_maps_dropped();
    running = false;
    send_monitor_message('2');
    plc_auto_stop();
    end_counting(*record);
    camera->data_callback = nullptr;
    ui->lab_info->setText("停止");
    ui->lab_info->setStyleSheet(QString());
    map_health_warned = false;
    console_line(">>> stop acquisition >>>");
    ui->btn_1to2->setEnabled(true);
    save_system_parameter();
    show_hours();
    ui->btn_start->setEnabled(true);
    ui->btn_stop->setEnabled(false);
    set_reference_buttons_enabled(true);
}

void Widget::begin_map_watch()
{
    map_stall.begin(map_flow());
    map_stall_said.clear();
    missed_pulses_seen.begin(steady_ms(), belt_placer.missed_pulses(BeltCamera::spectral),
                             belt_placer.missed_pulses(BeltCamera::rgb));
    map_watch_on = true;
}

MapFlow Widget::map_flow() const
{
    MapFlow flow;
    flow.now_ms = steady_ms();
    if (send_thread) {
        flow.maps = send_thread->pairs_handled();
        flow.classifier_holds_pair = send_thread->holds_pair();
    }
    if (spectral_frames)
        flow.spectral_frames = spectral_frames->ring().published_count();
    if (rgb_frames)
        flow.rgb_frames = rgb_frames->published_count();
    return flow;
}

void Widget::show_map_health()
{
    if (!send_thread)
        return;
    if (send_thread->classifier_connected())
        classifier_linked_once = true;
    const MapCounts now{send_thread->pairs_handled(), send_thread->zero_maps()};
    std::string zero_cause = send_thread->last_zero_cause();
    // The exchange knows only that none is linked now.
    if (zero_cause == "no classifier" && classifier_linked_once)
        zero_cause = cause_classifier_gone;
    // Behind because every pair takes it longer than the belt gives: the
    // model is the cause, and stays it until it keeps up again.
    const bool over_budget = running && send_thread->model_over_budget();
    if (over_budget && zero_cause == "the classifier is behind")
        zero_cause = cause_model_over_budget;
    const MapHealthNote note = map_health_note(map_counts_seen, now, zero_cause);
    const bool maps_came = now.maps > map_counts_seen.maps;
    map_counts_seen = now;
    SortingLinks links;
    links.lower_none = !lower_socket;
    links.lower_gone = lower_maps_cut && !lower_cut_late;
    links.lower_late = lower_maps_cut && lower_cut_late;
    links.spectral_lost = !cameras_up.spectral;
    links.rgb_lost = !cameras_up.rgb;
    const std::string link = link_cause(links);
    // Whatever way the run began (a restart brings it back by itself).
    if (running && !map_watch_on)
        begin_map_watch();
    map_watch_on = running;
    const std::string stall = running ? map_stall.observe(map_flow()) : std::string();
    if (stall != map_stall_said) {
        if (!stall.empty())
            console_line("*** no valve map for a second: " + stall + " ***");
        else if (running)
            console_line(">>> valve maps come again >>>");
        map_stall_said = stall;
    }
    const std::string missed =
        running ? missed_pulses_seen.observe(steady_ms(), belt_placer.missed_pulses(BeltCamera::spectral),
                                             belt_placer.missed_pulses(BeltCamera::rgb))
                : std::string();
    QString text;
    if (running && !link.empty()) {
        text = QString::fromStdString(sorting_alarm_text(link));
    } else if (!stall.empty()) {
        text = QString::fromStdString(sorting_alarm_text(stall));
    } else if (!missed.empty()) {
        text = QString::fromStdString(sorting_alarm_text(missed));
    } else if (running && note.warn) {
        // The note's second line counts the maps of the moment.
        const size_t counts = note.text.find('\n');
        text = QString::fromStdString("未分类:" + sorting_alarm_text(zero_cause) +
                                      (counts == std::string::npos ? "" : note.text.substr(counts)));
    } else if (over_budget) {
        // Its maps still come in time while the rings take up the lag.
        text = QString::fromStdString(sorting_alarm_text(cause_model_over_budget));
    }
    if (!text.isEmpty()) {
        if (ui->lab_info->text() != text)
            ui->lab_info->setText(text);
        ui->lab_info->setStyleSheet(lamp_yellow);
        map_health_warned = true;
    } else if (map_health_warned && (!running || maps_came)) {
        if (running)
            ui->lab_info->setText("开始");
        ui->lab_info->setStyleSheet(QString());
        map_health_warned = false;
    }
}
