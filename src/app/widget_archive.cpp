// The dump switch and the capture archive.
#include "widget.h"

#include "ui_widget.h"

#include "pipeline/save_thread.h"
#include "pipeline/send_thread.h"

// The two buttons mirror save_enabled: each click disables its own button and enables the opposite
// one.
void Widget::on_btn_save_enable_clicked()
{
    if (send_thread)
        send_thread->save_enabled = true;
    ui->btn_save_enable->setEnabled(false);
    ui->btn_save_disenable->setEnabled(true);
}

void Widget::on_btn_save_disenable_clicked()
{
    if (send_thread)
        send_thread->save_enabled = false;
    ui->btn_save_enable->setEnabled(true);
    ui->btn_save_disenable->setEnabled(false);
}

void Widget::On_btn_capture_clicked()
{
    if (save_thread)
        save_thread->save_request.release(1);
}
