// Start-up, wiring, navigation and the end of the program.
#include "widget.h"

#include "ui_widget.h"

#include "camera/camera.h"
#include "camera/rgb_camera.h"
#include "threads/console.h"
#include "lamp_styles.h"
#include "pipeline/save_buf.h"
#include "pipeline/save_thread.h"
#include "pipeline/send_thread.h"
#include "settings/plant.h"
#include "threads/queued_signal_sync.h"
#include "settings/parameter.h"
#include "settings/system_record.h"
#include "threads/thread_slice.h"

#include <QKeyEvent>
#include <QTabBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QThread>
#include <QTimer>

Widget::Widget(QWidget* parent) : QWidget(parent)
{
    // Every valve map goes to the lower machine from this thread.
    ask_short_slice("GUI thread");
    ui = new Ui::Widget;
    ui->setupUi(this);
    set_spinbox_range();
    set_ui(true);
    if (connect_modbus() == 0)
        ui->lab_plc_isconnect->setStyleSheet(plc_lamp_green);
    connect_monitor();
    tcp_server = new QTcpServer;
    tcp_server->listen(QHostAddress::Any, plant.lower_port);
    load_parameter_doc();
    // The archive's slots are sized for the selected bands just read.
    delete save_buf_queue;
    save_buf_queue = new SaveBuf(static_cast<int>(valid.size()));
    record = new SystemRecord;
    load_system_parameter();
    camera = new Camera;
    rgb_camera = new RGB_Camera;
    send_thread = new SendThread;
    console_line(" welcome tq ! ");
    bring_up_cameras();
    console_line(cameras_up_line(cameras_up));
    auto* camera_watch = new QTimer(this);
    connect(camera_watch, &QTimer::timeout, this, &Widget::watch_camera_links);
    camera_watch->start(500);
    connect_signal();
    send_thread->start();
    save_thread = new SaveThread;
    save_thread->start();
    console_line(" hello tq ! ");
    send_monitor_message('6');
}

void Widget::bring_up_cameras()
{
    int cnt_1 = 0;
    int cnt_2 = 0;
    for (;;) {
        int result = camera->init_camera();
        if (result == 0) {
            if (camera->init_calibration_load() == 0)
                ui->lab_info->setText("校正已完成");
            ui->lab_spec_isconnect->setStyleSheet(lamp_green);
            cameras_up.spectral = true;
            break;
        }
        if (++cnt_1 == 5) {
            console_line("camera init failed for 5 times!");
            break;
        }
        console_line("*** init camera error, error code: " + std::to_string(result) + " ***");
        console_line(">>> try to init camera again... >>>");
    }
    for (;;) {
        int result = rgb_camera->init_camera();
        if (result == 0) {
            ui->lab_rgb_isconnect->setStyleSheet(lamp_green);
            cameras_up.rgb = true;
            break;
        }
        if (++cnt_2 == 3) {
            console_line("camera init failed for 3 times!");
            break;
        }
        console_line("*** init rgb_camera error, error code: " + std::to_string(result) + " ***");
        console_line(">>> try to init rgb_camera again... >>>");
    }
}

Widget::~Widget()
{
    // The send thread reads the cameras' frame buffers: it must be stopped
    // and joined before anything it reads is released.
    if (send_thread)
        send_thread->stop_and_wait();
    if (save_thread)
        save_thread->stop_and_wait();

    release_plc();
    delete camera;
    camera = nullptr;
    delete rgb_camera;
    rgb_camera = nullptr;
    delete lower_socket;
    delete tcp_server;
    // Its end is no monitor lost.
    if (monitor_socket)
        disconnect(monitor_socket, nullptr, this, nullptr);
    delete monitor_socket;
    delete send_thread;
    delete save_thread;
    // Nothing enqueues or saves any more.
    delete save_buf_queue;
    save_buf_queue = nullptr;
    delete ui;
    delete record;
}

void Widget::set_ui(bool full_screen)
{
    QTabBar* bar = ui->tabWidget->findChild<QTabBar*>();
    if (bar)
        bar->hide();
    // The tab widget's own keys would page past the keypad lock.
    ui->tabWidget->installEventFilter(this);
    ui->tabWidget->setCurrentIndex(0);
    if (full_screen)
        showFullScreen();
    ui->spinBox_channel->setValue(1);
    ui->btn_stop->setEnabled(false);
    ui->btn_save_disenable->setEnabled(false);
    ui->btn_capture->setEnabled(false);
    ui->btn_close_conveyor->setEnabled(false);
    ui->btn_close_lamp->setEnabled(false);
}

void Widget::show_page(int index)
{
    ui->tabWidget->setCurrentIndex(index);
}

void Widget::connect_signal()
{
    connect(ui->btn_goto_sort, &QPushButton::clicked, this, [this] { show_page(1); });
    connect(ui->btn_3to0, &QPushButton::clicked, this, [this] { show_page(0); });
    connect(ui->btn_start, &QPushButton::clicked, this, &Widget::On_btn_start_clicked);
    connect(ui->btn_stop, &QPushButton::clicked, this, &Widget::On_btn_stop_clicked);
    connect(ui->btn_1to0, &QPushButton::clicked, this, [this] { show_page(0); });
    connect(ui->btn_0to3, &QPushButton::clicked, this, [this] { show_page(3); });
    connect(ui->btn_black, &QPushButton::clicked, this, &Widget::On_btn_black_clicked);
    connect(ui->btn_white, &QPushButton::clicked, this, &Widget::On_btn_white_clicked);
    // The settings page opens only through the keypad.
    connect(ui->btn_1to2, &QPushButton::clicked, this, [this] { show_page(4); });
    connect(ui->btn_2to1, &QPushButton::clicked, this, [this] { show_page(1); });
    connect(ui->btn_exit, &QPushButton::clicked, this, &Widget::power_off);
    connect(ui->btn_load_calibration, &QPushButton::clicked, camera, &Camera::load_calibration);
    connect(ui->btn_capture, &QPushButton::clicked, this, &Widget::On_btn_capture_clicked);
    connect(camera, &Camera::send_data_to_ui, this, &Widget::get_data);
    connect(rgb_camera, &RGB_Camera::send_rgbdata_to_ui, this, &Widget::get_rgb_data);
    connect(send_thread, &SendThread::send_mask, this, &Widget::get_mask);
    connect(send_thread, &SendThread::send_mask_rgb, this, &Widget::get_mask_rgb);
    connect(camera, &Camera::send_calibration_finished_message, this, &Widget::calibration_finished);
    connect(tcp_server, &QTcpServer::newConnection, this, &Widget::take_lower_connection);
    watch_lower_admission();
    connect(send_thread, &SendThread::send_valve_data, this, &Widget::get_valve_data);
    map_health_timer = new QTimer(this);
    connect(map_health_timer, &QTimer::timeout, this, &Widget::show_map_health);
    map_health_timer->start(1000);
    connect(ui->btn_send_single, &QPushButton::clicked, this, &Widget::On_btn_sendsingle_clicked);
    connect(ui->btn_threshold_ok, &QPushButton::clicked, this, &Widget::On_btn_threshold_clicked);
}

// The monitor is told and the lower machine's link closed before the pause. The sleep holds the
// GUI thread, so no slot runs between the close and the command.
void Widget::shut_down(const char* command)
{
    send_monitor_message('4');
    if (lower_socket)
        lower_socket->close();
    QThread::msleep(static_cast<unsigned long>(plant.shut_down_pause_ms));
    plant.run_shell_command(command);
}

void Widget::power_off()
{
    shut_down("poweroff");
}

void Widget::reboot()
{
    shut_down("reboot");
}

// Connected by name through setupUi; despite the name, this button restarts the computer and
// btn_exit powers it off.
void Widget::on_btn_exit_2_clicked()
{
    reboot();
}

bool Widget::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == ui->tabWidget && e->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(e);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && (key->modifiers() & Qt::ControlModifier))
            return true;
    }
    return QWidget::eventFilter(watched, e);
}

// A queued signal reaches its receiver as an event, which is why the hook sits here, ahead of the
// dispatch that runs the slot. It is called for other events of the window too, such as paints and
// timers.
bool Widget::event(QEvent* e)
{
    // Signals queued by the pipeline's threads arrive here first.
    queued_signal_taken();
    return QWidget::event(e);
}
