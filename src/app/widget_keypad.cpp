// The keypad that guards the settings page.
#include "widget.h"

#include "ui_widget.h"

#include "settings/system_record.h"

#include <QMessageBox>

// Collects the digits tapped on the keypad in record->keypad_input and shows one asterisk for
// each, so the line edit holds no digits. The digit buttons share keypad_digit, while delete and
// clear edit the same buffer. The ensure button passes the buffer to password_matches: a match
// opens page 2, a mismatch brings a message and a fresh entry.
void Widget::show_password_mask()
{
    ui->line_password->setText(QString(static_cast<int>(record->keypad_input.size()), QChar('*')));
}

void Widget::keypad_digit(char digit)
{
    record->keypad_input.push_back(digit);
    show_password_mask();
}

void Widget::on_btn_1_clicked() { keypad_digit('1'); }
void Widget::on_btn_2_clicked() { keypad_digit('2'); }
void Widget::on_btn_3_clicked() { keypad_digit('3'); }
void Widget::on_btn_4_clicked() { keypad_digit('4'); }
void Widget::on_btn_5_clicked() { keypad_digit('5'); }
void Widget::on_btn_6_clicked() { keypad_digit('6'); }
void Widget::on_btn_7_clicked() { keypad_digit('7'); }
void Widget::on_btn_8_clicked() { keypad_digit('8'); }
void Widget::on_btn_9_clicked() { keypad_digit('9'); }
void Widget::on_btn_0_clicked() { keypad_digit('0'); }

void Widget::on_btn_del_clicked()
{
    // pop_back needs at least one element, so delete on an empty entry does nothing.
    if (record->keypad_input.empty())
        return;
    record->keypad_input.pop_back();
    show_password_mask();
}

void Widget::on_btn_clear_clicked()
{
    record->keypad_input.clear();
    ui->line_password->clear();
}

void Widget::on_btn_ensure_clicked()
{
    if (password_matches(*record, record->keypad_input)) {
        record->keypad_input.clear();
        ui->line_password->clear();
        show_page(2);
        ui->btn_capture->setEnabled(true);
        return;
    }
    // The box is modal: the asterisks stay visible behind it and go once the operator closes it.
    QMessageBox::information(this, "提示", "密码错误！", QMessageBox::Ok);
    record->keypad_input.clear();
    ui->line_password->clear();
}

void Widget::on_btn_back_clicked()
{
    record->keypad_input.clear();
    show_page(0);
}
