// Stand-ins for the concerns that are not built yet. Each moves into a file of
// its own when its subsystem arrives.
#include "widget.h"

#include "ui_widget.h"

// archive
void Widget::on_btn_save_enable_clicked() {}
void Widget::on_btn_save_disenable_clicked() {}
void Widget::On_btn_capture_clicked() {}

// display
void Widget::get_data(uint8_t*) {}
void Widget::get_rgb_data(uint8_t*) {}
void Widget::get_mask(char*) {}
void Widget::get_mask_rgb(char*) {}
