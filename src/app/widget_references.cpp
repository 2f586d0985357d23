// The reference buttons: spectral black and white references, the colour
// camera's flat-field calibrations, and the reload of the reference files.
#include "widget.h"

#include "ui_widget.h"

#include "camera/camera.h"
#include "camera/rgb_camera.h"
#include "threads/console.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

void Widget::capture_reference(bool black)
{
    // A capture replaces the acquisition callback: never while lines are
    // being sorted or another capture runs.
    if (running || camera->acquiring()) {
        console_line("*** reference capture ignored: the spectral camera is acquiring ***");
        return;
    }
    if (!ask_for(OperatorRequest::calibration))
        return;
    if (!camera->set_enum("TriggerMode", "Off").IsOK()) {
        console_line("*** Set Internal TriggerMode Failed! *** ");
    } else if (!camera->set_float("AcquisitionFrameRate", 100.0).IsOK()) {
        console_line("*** Unable to set <AcquisitionFrameRate> *** ");
    } else {
        ui->lab_info->setText("正在校正...");
        // A start tapped meanwhile waits for the capture's own start.
        QApplication::processEvents();
        // Whatever an earlier capture left must not reach this reference.
        camera->clear_reference_capture();
        camera->register_callback_calibration();
        (black ? camera->black_requested : camera->white_requested) = true;
        camera->start_acquisition();
        ui->lab_info->setText("校正完成");
    }
    end_of(OperatorRequest::calibration);
}

void Widget::end_reference_capture()
{
    const Camera::CaptureEnd end = camera->end_reference_capture(reference_capture_wait_ms);
    if (end.cut)
        console_line(std::string("*** ") + (end.black ? "black" : "white") +
                     " reference capture ended by the start of sorting: its " + std::to_string(end.lines) +
                     " lines are thrown away, " + (end.black ? "./black" : "./white") + " is unchanged ***");
}

void Widget::On_btn_black_clicked()
{
    capture_reference(true);
}

void Widget::On_btn_white_clicked()
{
    capture_reference(false);
}

void Widget::on_btn_rgb_white_clicked()
{
    if (!ask_for(OperatorRequest::calibration))
        return;
    rgb_flat_field(true);
    end_of(OperatorRequest::calibration);
}

void Widget::on_btn_rgb_black_clicked()
{
    if (!ask_for(OperatorRequest::calibration))
        return;
    rgb_flat_field(false);
    end_of(OperatorRequest::calibration);
}

void Widget::rgb_flat_field(bool bright)
{
    if (bright) {
        ui->lab_info->setText("正在校正...");
    } else {
        console_line("rgb_black");
    }
    ui->btn_rgb_black->setEnabled(false);
    ui->btn_rgb_white->setEnabled(false);
    if (bright)
        QApplication::processEvents();
    if (!rgb_camera->set_enum("LineTriggerMode", "Off").IsOK()) {
        console_line("set triggermode failed");
        return;
    }
    rgb_camera->set_float("AcquisitionLineRate", 4800.0);
    rgb_camera->execute(bright ? rgb_camera->ffc_cal_prnu : rgb_camera->ffc_cal_fpn, bright ? "FFCCalPRNU" : "FFCCalFPN");
    QThread::msleep(flat_field_wait_ms);
    if (bright) {
        rgb_camera->execute(rgb_camera->ffc_user_set_save, "FFCUserSetSave");
        rgb_camera->set_enum("LineTriggerMode", "On");
        rgb_camera->set_enum("LineTriggerSource", "Line2");
        rgb_camera->execute(rgb_camera->user_set_save, "UserSetSave");
    }
    ui->btn_rgb_black->setEnabled(true);
    ui->btn_rgb_white->setEnabled(true);
    if (bright)
        ui->lab_info->setText("校正完成");
}

void Widget::calibration_finished()
{
    if (camera->last_load_ok) {
        QMessageBox::information(this, "提示", "load success!", QMessageBox::Ok);
        ui->lab_info->setText("加载校正文件成功");
    } else {
        QMessageBox::information(this, "提示", "load failed!", QMessageBox::Ok);
        ui->lab_info->setText("加载校正文件失败");
    }
}
