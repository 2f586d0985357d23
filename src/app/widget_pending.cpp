// Stand-ins for the concerns that are not built yet. Each moves into a file of
// its own when its subsystem arrives.
#include "widget.h"

#include "ui_widget.h"

#include "settings/system_record.h"

#include <QTcpServer>
#include <QTcpSocket>

// monitor link
void Widget::connect_monitor() {}
void Widget::send_lamp_time_to_monitor() {}
void Widget::on_btn_0to3_2_clicked() {}
void Widget::readfrom_up_machine() {}

// lower-machine link
void Widget::take_lower_connection()
{
    lower_socket = tcp_server->nextPendingConnection();
}
void Widget::get_valve_data(uint8_t*) {}
void Widget::readfrom_lower_machine() {}
void Widget::send_after_start() {}
void Widget::restart_from_error() {}

// sorting
void Widget::On_btn_start_clicked() {}
void Widget::On_btn_stop_clicked() {}
void Widget::on_btn_set_lower_clicked() {}

// references
void Widget::On_btn_black_clicked() {}
void Widget::On_btn_white_clicked() {}
void Widget::on_btn_rgb_white_clicked() {}
void Widget::on_btn_rgb_black_clicked() {}
void Widget::calibration_finished() {}

// valve test
void Widget::on_radioButton_manul_clicked(bool) {}
void Widget::on_radioButton_manul_2_clicked(bool) {}
void Widget::On_btn_sendsingle_clicked() {}
void Widget::on_btn_send_plus_clicked() {}
void Widget::on_btn_send_min_clicked() {}
void Widget::on_btn_send_single_long_clicked() {}
void Widget::on_btn_autosend_valve_clicked() {}
void Widget::On_btn_threshold_clicked() {}
