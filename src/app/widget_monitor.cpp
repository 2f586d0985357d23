// The link to the monitor computer: connecting, its commands, our notices.
#include "widget.h"

#include "ui_widget.h"

#include "threads/console.h"
#include "lamp_styles.h"
#include "links/monitor_commands.h"
#include "links/monitor_messages.h"
#include "settings/plant.h"
#include "settings/system_record.h"

#include <QTcpSocket>
#include <QThread>

static constexpr int reconnect_timeout_ms = 1000;
static constexpr int monitor_reads_per_pass = 64;
static constexpr qint64 monitor_read_buffer_bytes = 65536;

static void connect_to(QTcpSocket* socket, const std::string& host)
{
    socket->connectToHost(QString::fromStdString(host), plant.monitor_port, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void Widget::connect_monitor()
{
    monitor_socket = new QTcpSocket;
    connect_to(monitor_socket, plant.monitor_host);
    // A host that drops the attempt would otherwise hold the window back for
    // the OS connect time-out, twice.
    if (!monitor_socket->waitForConnected(plant.monitor_connect_timeout_ms)) {
        console_line(">>> trying to connect monitor again... >>>");
        connect_to(monitor_socket, plant.monitor_fallback_host);
        QThread::msleep(static_cast<unsigned long>(plant.monitor_fallback_pause_ms));
        if (!monitor_socket->waitForConnected(plant.monitor_connect_timeout_ms)) {
            delete monitor_socket;
            monitor_socket = nullptr;
            return;
        }
    }
    monitor_link_up();
}

void Widget::on_btn_0to3_2_clicked()
{
    retire_monitor_socket();
    monitor_socket = new QTcpSocket;
    connect_to(monitor_socket, plant.monitor_host);
    if (!monitor_socket->waitForConnected(reconnect_timeout_ms)) {
        console_line("connect to monitor failed");
        delete monitor_socket;
        monitor_socket = nullptr;
        return;
    }
    monitor_link_up();
    send_monitor_message('7');
}

void Widget::monitor_link_up()
{
    console_line(">>> connect to monitor successfully! >>> ");
    // What waits unread is bounded too: a flood is taken a piece at a time.
    monitor_socket->setReadBufferSize(monitor_read_buffer_bytes);
    connect(monitor_socket, &QTcpSocket::readyRead, this, &Widget::readfrom_up_machine);
    connect(monitor_socket, &QTcpSocket::disconnected, this, [this] {
        console_line("*** the monitor is gone: its lamp is yellow; 重新连接 links it again ***");
        ui->lab_upmachine_isconnect_2->setStyleSheet(lamp_yellow);
    });
    ui->lab_upmachine_isconnect_2->setStyleSheet(lamp_green);
}

void Widget::retire_monitor_socket()
{
    if (!monitor_socket)
        return;
    QTcpSocket* earlier = monitor_socket;
    monitor_socket = nullptr;
    monitor_commands.clear();
    // Its bytes must never be taken for the new link's.
    disconnect(earlier, nullptr, this, nullptr);
    earlier->close();
    // A command handler further up the stack may still hold it; the parent
    // frees it should the event loop never come round again.
    earlier->setParent(this);
    earlier->deleteLater();
}

void Widget::send_monitor_message(char code)
{
    if (!monitor_socket || !monitor_socket->isWritable())
        return;
    monitor_socket->write(monitor_message(code));
    monitor_socket->flush();
}

void Widget::send_lamp_time_to_monitor()
{
    if (!monitor_socket)
        return;
    monitor_socket->write(lamp_time_message(record->lamp_seconds));
    monitor_socket->flush();
    console_line("send lamp");
}

void Widget::readfrom_up_machine()
{
    console_line("receive message from tellomir");
    if (monitor_socket) {
        // Judged whole as it came: garbage that happens to hold a '4' is no
        // power-off.
        const QByteArray burst = monitor_socket->readAll();
        if (!burst.isEmpty() && !monitor_commands.feed(burst))
            console_line(refused_monitor_line(burst));
    }
    const MonitorCommand command = monitor_command(monitor_commands.next_read());
    if (const char* echo = monitor_command_echo(command))
        console_line(echo);
    switch (command) {
    case MonitorCommand::Start:
        // Not while sorting runs, nor into a sequence, nor off the valve
        // test page while a test runs there; a refusal is said.
        if (sequences.outcome(OperatorRequest::start, running) == RequestOutcome::now)
            show_page(1);
        On_btn_start_clicked();
        break;
    case MonitorCommand::Stop:
        // A start under way counts: its stop follows as soon as it is done.
        if (running || sequences.state(running) == MachineState::starting)
            On_btn_stop_clicked();
        break;
    case MonitorCommand::Lamp:
        send_lamp_time_to_monitor();
        break;
    case MonitorCommand::PowerOff:
        monitor_power_off();
        break;
    case MonitorCommand::None:
        break;
    }
    // The socket tells of bytes only when more arrive: what is left of a
    // burst would hold every later command back behind it.
    if (monitor_socket && monitor_commands.pending() > 0 && !monitor_read_posted) {
        monitor_read_posted = true;
        QMetaObject::invokeMethod(this, &Widget::read_left_monitor_bytes, Qt::QueuedConnection);
    }
}

void Widget::monitor_power_off()
{
    if (sequences.ask(OperatorRequest::power_off, running) != RequestOutcome::now)
        return;
    if (running)
        On_btn_stop_clicked();
    QThread::msleep(static_cast<unsigned long>(plant.monitor_power_off_pause_ms));
    send_monitor_message('4');
    plant.run_shell_command("poweroff");
}

void Widget::read_left_monitor_bytes()
{
    monitor_read_posted = false;
    // A batch of reads per pass: a busy event loop still works a flood off
    // soon, and gets its turn between the batches.
    for (int i = 0; i < monitor_reads_per_pass && monitor_socket && monitor_commands.pending() > 0; ++i)
        readfrom_up_machine();
}
