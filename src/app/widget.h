#pragma once
// The main window and controller of the machine. Its definition is split by
// concern over the widget_*.cpp files; each slot is thin glue around code that
// lives with its subsystem.

#include "camera/camera_state.h"
#include "links/monitor_commands.h"
#include "links/lower_admission.h"
#include "links/lower_backlog.h"
#include "links/operator_sequence.h"
#include "pipeline/display_compose.h"
#include "pipeline/map_health.h"
#include "sorting_watch.h"

#include <QElapsedTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

class QLabel;
class QTimer;
class QTcpServer;
class QTcpSocket;
class SendThread;
class SaveThread;
struct LowerCurrent;
struct PlcSequence;
struct SystemRecord;
namespace Ui {
class Widget;
}

class Widget : public QWidget {
    Q_OBJECT

public:
    explicit Widget(QWidget* parent = nullptr);
    ~Widget() override;

    void set_ui(bool full_screen);
    void connect_signal();
    void set_spinbox_range();
    void load_parameter_doc();
    void load_system_parameter();
    int connect_modbus();
    int plc_command(int tries, int coil, int value);
    int plc_auto_start();
    int plc_auto_stop();
    void connect_monitor();
    void send_lamp_time_to_monitor();
    void send_after_start();
    // The maps that follow "st" are laid onto the slots it begins.
    void anchor_lower_slots();
    uint64_t lower_slots_anchor = 0;
    void restart_from_error();
    void show_page(int index);
    void power_off();
    void reboot();

    // Members shared by several concerns; tests reach them as the Parts do.
    SendThread* send_thread = nullptr;
    SaveThread* save_thread = nullptr;
    cv::Mat spec_image;
    cv::Mat rgb_image;
    QTcpServer* tcp_server = nullptr;
    QTcpSocket* lower_socket = nullptr;
    QTcpSocket* monitor_socket = nullptr;
    SystemRecord* record = nullptr;
    bool running = false;
    // Maps not sent because their run had ended (after its "sp").
    std::atomic<uint64_t> maps_of_ended_runs{0};
    CamerasUp cameras_up;
    Ui::Widget* ui = nullptr;

public slots:
    // settings files
    void on_btn_set_camera_clicked();
    void on_btn_set_clicked();
    // counters
    void on_btn_lamp_reset_clicked();
    // keypad lock
    void on_btn_1_clicked();
    void on_btn_2_clicked();
    void on_btn_3_clicked();
    void on_btn_4_clicked();
    void on_btn_5_clicked();
    void on_btn_6_clicked();
    void on_btn_7_clicked();
    void on_btn_8_clicked();
    void on_btn_9_clicked();
    void on_btn_0_clicked();
    void on_btn_clear_clicked();
    void on_btn_del_clicked();
    void on_btn_ensure_clicked();
    void on_btn_back_clicked();
    // power
    void on_btn_exit_2_clicked();
    // references
    void On_btn_black_clicked();
    void On_btn_white_clicked();
    void on_btn_rgb_white_clicked();
    void on_btn_rgb_black_clicked();
    // archive
    void on_btn_save_enable_clicked();
    void on_btn_save_disenable_clicked();
    void On_btn_capture_clicked();
    // display
    void get_data(uint8_t* buff);
    void get_rgb_data(uint8_t* buff);
    void get_mask(char* get_buf);
    void get_mask_rgb(char* get_buf);
    // lower machine
    void get_valve_data(uint8_t* valve_data);
    void readfrom_lower_machine();
    // sorting
    void On_btn_start_clicked();
    void On_btn_stop_clicked();
    void on_btn_set_lower_clicked();
    // valve test
    void on_radioButton_manul_clicked(bool checked);
    void on_radioButton_manul_2_clicked(bool checked);
    void On_btn_sendsingle_clicked();
    void on_btn_send_plus_clicked();
    void on_btn_send_min_clicked();
    void on_btn_send_single_long_clicked();
    void on_btn_autosend_valve_clicked();
    void On_btn_threshold_clicked();
    // monitor
    void on_btn_0to3_2_clicked();
    void readfrom_up_machine();
    // PLC
    void on_btn_open_conveyor_clicked();
    void on_btn_close_conveyor_clicked();
    void on_btn_open_lamp_clicked();
    void on_btn_close_lamp_clicked();

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void keypad_digit(char digit);
    void show_password_mask();
    void shut_down(const char* command);
    void take_lower_connection();
    LowerCurrent current_lower_machine() const;
    // The lamp of an unreadable allow-list, and the summing up of refusals.
    void watch_lower_admission();
    void say_lower_refusals();
    ReplacementLimit lower_replacements;
    RefusalTally lower_refusals;
    void calibration_finished();
    void show_hours();
    void save_system_parameter();
    void bring_up_cameras();
    // Turns the lamp of a camera that stopped answering yellow, once; while
    // stopped, looks for a camera that is not up now and then.
    void watch_camera_links();
    // Brings up again each camera that is not up and is on the network
    // (forced to its address, its features, references and lamp).
    void revive_cameras();
    int revive_ticks = 0;
    void release_plc();
    void run_plc(const PlcSequence& sequence);

    // lower-machine link
    void send_stop_frame();
    enum class LowerLink { room, gone, late, full };
    LowerLink judge_lower_link(int frame_size);
    // The first map dropped: the operator is told, the lamp is yellow; the
    // cameras run on.
    void lower_link_down(LowerLink why);
    // The maps dropped since the link was cut, in one line.
    void say_lower_maps_dropped();
    uint64_t lower_maps_dropped = 0;
    // Every byte for the lower machine goes through here, so the backlog
    // knows where each map ends.
    void write_lower(const QByteArray& frame, bool map = false);
    // The current link is given up; the maps waiting in it are said once.
    void let_lower_link_go(bool close);
    // A lower machine that connects while sorting runs: the start frames,
    // then the maps from the next one on, the cameras left running.
    void bring_lower_into_run();
    // Frames of the run before let go, and the map deadline from the delay.
    void begin_sorting_run();
    // Yellow once a link that was up is lost, red while every connection is
    // refused; unlit while none was ever up.
    void show_lower_lamp_down();
    void write_valve_test_frame(int channel_index);
    // Set when a map could not be sent; later maps are dropped too until the
    // next start sequence or a new connection, so the lower machine never
    // gets a run with a map missing in its middle. The lamp is green only
    // while maps flow: never while this is set.
    bool lower_maps_cut = false;
    // The cut came from a link that fell behind, not one that went away.
    bool lower_cut_late = false;
    LowerBacklog lower_backlog;
    // Moves the backlog's clock while the event loop runs, whether maps come
    // often or not.
    QTimer* lower_clock = nullptr;

    // The sorting page's info label says, once a second, what keeps the
    // valves from firing right (a link lost, places given all-zero maps), with
    // the action, in the lamps' yellow; all is well again once every map is
    // classified and reaches the lower machine.
    void show_map_health();
    QTimer* map_health_timer = nullptr;
    MapCounts map_counts_seen;
    bool map_health_warned = false;
    // No map for a second, and pulses a camera missed lately.
    MapFlow map_flow() const;
    void begin_map_watch();
    bool map_watch_on = false;
    MapStallWatch map_stall;
    std::string map_stall_said;
    MissedPulseWatch missed_pulses_seen;
    // A classifier has linked this run: one missing since has gone away.
    bool classifier_linked_once = false;

public:
    // A map that has waited this long for the lower machine comes after its
    // stretch of belt has passed the valves; the link is then let go. About
    // ten maps at the machine's 4800 lines a second, while one map takes the
    // lower machine's link a few milliseconds; a held GUI thread counts a
    // quarter of a second at most. Tests shorten it.
    int lower_late_ms = 2000;
    // The last resort against a backlog of bytes: 64 MiB. Tests lower it.
    qint64 lower_pending_bytes_limit = qint64(64) << 20;
    // What the lower machine sends beyond its error reports is read and
    // dropped; at most this much is held at a time.
    qint64 lower_read_buffer_bytes = 65536;
    // Wait after each channel of the automatic valve test; tests shorten it.
    int valve_autosend_step_ms = 300;
    // Monitor bytes taken as commands and not yet handled.
    int monitor_commands_waiting() const { return monitor_commands.pending(); }

private:

    // monitor link
    // AA code BB, flushed, while the link is writable.
    void send_monitor_message(char code);
    void monitor_link_up();
    void retire_monitor_socket();
    // Reads what a burst left queued, a batch of reads per pass of the event loop.
    void read_left_monitor_bytes();
    bool monitor_read_posted = false;
    MonitorCommandStream monitor_commands;

    // sorting
    void set_reference_buttons_enabled(bool enabled);
    // One operator sequence at a time; the slots ask before they run.
    OperatorSequences sequences;
    void start_sequence();
    void stop_sequence();
    void run_kept_request(std::optional<OperatorRequest> request);
    // Asks the table; a refusal is said. True when the request runs now.
    bool ask_for(OperatorRequest request);
    // The sequence `request` began is over: what was kept for it runs.
    void end_of(OperatorRequest request);
    void rgb_flat_field(bool bright);
    void monitor_power_off();
    void capture_reference(bool black);

public:
    // The colour camera's flat-field calibration takes this long.
    int flat_field_wait_ms = 6000;
    // Called first by every start of sorting: a reference capture still
    // running gets this long to finish (it needs 36 lines, 0.36 s at 100
    // lines/s), then it is ended without writing a reference.
    void end_reference_capture();
    int reference_capture_wait_ms = 1000;

private:

    // display and archive
    // The label's plan, made again only when the label's size changes.
    const DisplayPlan& plan_for(DisplayPlan& plan, QLabel* label, int picture_w, int picture_h);
    // Copies the shown pixels of the newest RGB frame while it is pinned.
    void sample_newest_rgb();
    void show_picture(QLabel* label, const DisplayPlan& plan);
    DisplayPlan spec_plan;
    DisplayPlan rgb_plan;
    // The shown pixels of the newest RGB frame, for the size in rgb_sampled
    // (empty until a frame has been seen): the frame's slot goes back to the
    // pipeline as soon as they are copied.
    std::vector<uint8_t> rgb_shown;
    ShownSize rgb_sampled;
    std::vector<uint8_t> picture_pixels;
};
