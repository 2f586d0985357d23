// The valve test page: fire one channel, step through channels, repeat one,
// or walk through all 256.
#include "widget.h"

#include "ui_widget.h"

#include "threads/console.h"
#include "links/lower_frames.h"
#include "settings/plant.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QThread>

void Widget::on_radioButton_manul_clicked(bool checked)
{
    // The manual group stays shut while the automatic test runs.
    ui->groupBox->setEnabled(checked && sequences.state(running) != MachineState::valve_test);
    ui->groupBox_2->setEnabled(!checked);
}

void Widget::on_radioButton_manul_2_clicked(bool checked)
{
    ui->groupBox_2->setEnabled(checked);
    // A test in progress keeps its button until it ends.
    ui->btn_autosend_valve->setEnabled(checked && sequences.state(running) != MachineState::valve_test);
    ui->groupBox->setEnabled(!checked);
}

void Widget::write_valve_test_frame(int channel_index)
{
    write_lower(text_frame("te", channel_index));
}

void Widget::On_btn_sendsingle_clicked()
{
    if (!ask_for(OperatorRequest::manual_test))
        return;
    if (lower_socket)
        write_valve_test_frame(ui->spinBox_channel->value() - 1);
}

void Widget::on_btn_send_plus_clicked()
{
    if (!ask_for(OperatorRequest::manual_test))
        return;
    QSpinBox* channel = ui->spinBox_channel;
    if (lower_socket)
        write_valve_test_frame(channel->value() - 1);
    channel->setValue(channel->value() == channel->maximum() ? channel->minimum() : channel->value() + 1);
}

void Widget::on_btn_send_min_clicked()
{
    if (!ask_for(OperatorRequest::manual_test))
        return;
    QSpinBox* channel = ui->spinBox_channel;
    if (lower_socket) {
        write_valve_test_frame(channel->value() - 1);
        console_line("send single " + std::to_string(channel->value()) + " success");
    }
    channel->setValue(channel->value() == channel->minimum() ? channel->maximum() : channel->value() - 1);
}

void Widget::on_btn_send_single_long_clicked()
{
    if (!lower_socket || !ask_for(OperatorRequest::manual_test))
        return;
    const int index = ui->spinBox_channel->value() - 1;
    for (int i = 0; i < 100; ++i) {
        write_valve_test_frame(index);
        lower_socket->flush();
        QThread::msleep(static_cast<unsigned long>(plant.valve_repeat_step_ms));
    }
}

void Widget::on_btn_autosend_valve_clicked()
{
    if (!lower_socket || !ask_for(OperatorRequest::test))
        return;
    ui->btn_autosend_valve->setEnabled(false);
    ui->btn_3to0->setEnabled(false);
    QCoreApplication::processEvents();
    for (int i = 0; i < 256; ++i) {
        ui->label_valve_index->setText(QString::number(i + 1));
        // A new lower machine may connect here; lower_socket is read afresh.
        QCoreApplication::processEvents();
        write_valve_test_frame(i);
        lower_socket->flush();
        QThread::msleep(static_cast<unsigned long>(valve_autosend_step_ms));
    }
    ui->btn_autosend_valve->setEnabled(true);
    ui->btn_3to0->setEnabled(true);
    ui->groupBox->setEnabled(ui->radioButton_manul->isChecked());
    end_of(OperatorRequest::test);
}
