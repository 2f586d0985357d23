// The settings page and the two settings files.
#include "widget.h"

#include "ui_widget.h"

#include "threads/console.h"
#include "settings/parameter.h"
#include "settings/settings_files.h"
#include "settings/system_record.h"

#include <algorithm>

// Moves the parameters between their file, the program's variables and the settings page, and
// keeps the system record with its run and lamp times in a second file. Loading goes from file to
// variables to widgets. Both set buttons go the other way, through a ParameterRecord built from
// the page, but only on_btn_set_clicked also writes the parameter file. set_spinbox_range has to
// run before load_parameter_doc, because loaded values are clamped to the limits the boxes have at
// that moment.
void Widget::set_spinbox_range()
{
    ui->spinbox_explosure->setRange(0, 2000);
    ui->spinbox_explosure->setDecimals(2);
    ui->spinbox_encoder->setRange(0, 1000);
    ui->spinbox_delaytime->setRange(0, 9999);
    ui->spinbox_delaytime_rgb->setRange(0, 9999);
    ui->spinbox_valve->setRange(0, 9999);
    ui->spinbox_R->setRange(0, 500);
    ui->spinbox_G->setRange(0, 500);
    ui->spinbox_B->setRange(0, 500);
    // The page counts channels from 1, while the valve test sends value minus 1. Wrapping lets the
    // arrows step from 256 on to 1.
    ui->spinBox_channel->setRange(1, 256);
    ui->spinBox_channel->setWrapping(true);
    ui->spinbox_threshold->setRange(1, 16);
    ui->spinbox_threshold->setWrapping(true);
    ui->spinbox_threshold_rgb->setRange(1, 16);
    ui->spinbox_threshold_rgb->setWrapping(true);
}

void Widget::load_parameter_doc()
{
    remove_stale_settings_temporaries(parameter_path);
    apply_parameter_record(load_parameter_file(parameter_path));
    ui->lineEdit_MROI->setText(QString::fromStdString(file_mroi));
    ui->lineEdit_VALID->setText(QString::fromStdString(file_valid));
    mroi = parse_int_list(file_mroi);
    valid = parse_int_list(file_valid);
    // A value outside a spin box's range is shown clamped to it (a wrapping
    // box would otherwise wrap it); the variables keep the file's value.
    auto show_clamped = [](QSpinBox* box, int value) { box->setValue(std::clamp(value, box->minimum(), box->maximum())); };
    // The exposure box holds a double, so it cannot go through show_clamped. A file value of 2500
    // is shown as 2000 while file_explosure stays 2500, until a set button reads the page back and
    // 2000 replaces it.
    ui->spinbox_explosure->setValue(std::clamp(double(file_explosure), ui->spinbox_explosure->minimum(),
                                               ui->spinbox_explosure->maximum()));
    show_clamped(ui->spinbox_delaytime, file_delay);
    show_clamped(ui->spinbox_delaytime_rgb, file_delay_rgb);
    show_clamped(ui->spinbox_encoder, file_encoder);
    show_clamped(ui->spinbox_valve, file_valve);
    show_clamped(ui->spinbox_R, R);
    show_clamped(ui->spinbox_G, G);
    show_clamped(ui->spinbox_B, B);
    show_clamped(ui->spinbox_threshold, file_threshold);
    show_clamped(ui->spinbox_threshold_rgb, file_threshold_rgb);
    show_clamped(ui->spinbox_padding, file_padding);
}

// Builds a record from what the page shows now. The spin boxes can only give values within their
// limits, but the MROI and VALID texts are passed on as typed.
static ParameterRecord record_of_page(const Ui::Widget* ui)
{
    ParameterRecord r;
    r.explosure = static_cast<float>(ui->spinbox_explosure->value());
    r.encoder = ui->spinbox_encoder->value();
    r.delay = ui->spinbox_delaytime->value();
    r.delay_rgb = ui->spinbox_delaytime_rgb->value();
    r.valve = ui->spinbox_valve->value();
    r.mroi = ui->lineEdit_MROI->text().toUtf8().toStdString();
    r.r = ui->spinbox_R->value();
    r.g = ui->spinbox_G->value();
    r.b = ui->spinbox_B->value();
    r.valid = ui->lineEdit_VALID->text().toUtf8().toStdString();
    r.threshold = ui->spinbox_threshold->value();
    r.threshold_rgb = ui->spinbox_threshold_rgb->value();
    r.padding = ui->spinbox_padding->value();
    return r;
}

void Widget::on_btn_set_camera_clicked()
{
    apply_parameter_record(record_of_page(ui));
}

void Widget::on_btn_set_clicked()
{
    apply_parameter_record(record_of_page(ui));
    // Saves the variables just applied rather than the page, so the file matches what the program
    // is using.
    save_parameter_file(parameter_path, current_parameter_record());
}

void Widget::load_system_parameter()
{
    remove_stale_settings_temporaries(sys_parameter_path);
    bool password_known = false;
    SystemFile file = load_system_file(sys_parameter_path, &password_known);
    take_system_file(*record, file, password_known);
    show_hours();
    console_line(">>> load system parameter successfully! >>> ");
}

void Widget::show_hours()
{
    ui->label_runtime->setText(QString::number(whole_hours(record->run_seconds)));
    ui->label_lamptime->setText(QString::number(whole_hours(record->lamp_seconds)));
}

void Widget::save_system_parameter()
{
    save_system_file(sys_parameter_path, system_file_of(*record));
}

void Widget::on_btn_lamp_reset_clicked()
{
    record->lamp_seconds = 0;
    // Saved at once: if the program ended before the next stop saved the record, the old lamp time
    // would be back at the next load.
    save_system_parameter();
    // Zero seconds are also zero hours, so whole_hours is not needed here.
    ui->label_lamptime->setText(QString::number(record->lamp_seconds));
}
