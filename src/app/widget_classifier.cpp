// The model thresholds of the settings page.
#include "widget.h"

#include "ui_widget.h"

#include "pipeline/send_thread.h"
#include "settings/parameter.h"

void Widget::On_btn_threshold_clicked()
{
    file_threshold = ui->spinbox_threshold->value();
    file_threshold_rgb = ui->spinbox_threshold_rgb->value();
    // The exchange writes them on its own pipe ends between two frame pairs
    // (or right after it next connects): the screen never waits for the
    // classifier and a text never lands inside a frame.
    send_thread->send_thresholds(file_threshold, file_threshold_rgb);
}
