// Conveyor, lamp and automatic run through the PLC.
#include "widget.h"

#include "ui_widget.h"

#include "threads/console.h"
#include "lamp_styles.h"
#include "links/plc_link.h"
#include "links/plc_sequences.h"
#include "settings/plant.h"

// Runs PLC step sequences for the conveyor, the lamp and the automatic run, then sets the open and
// close buttons to match. Button clicks and the automatic start and stop alike pass through
// run_plc, which blocks its caller for the pauses. For each button pair the sequence says what
// follows: off enables open, on enables close, untouched leaves both alone.
static void set_pair(QWidget* open, QWidget* close, PlcButtons arrangement)
{
    if (arrangement == PlcButtons::untouched)
        return;
    open->setEnabled(arrangement == PlcButtons::off);
    close->setEnabled(arrangement == PlcButtons::on);
}

void Widget::run_plc(const PlcSequence& sequence)
{
    plc_set_response_timeout(plant.plc_response_timeout_ms);
    const int failed = run_plc_sequence(
        sequence.steps, [](int ms) { plc_thread_sleep(int(int64_t(ms) * plant.plc_pause_permille / 1000)); });
    // Said once as the link is lost: a PLC never up this run was said at
    // start and its lamp stays unlit.
    if (failed > 0 && ui->lab_plc_isconnect->styleSheet() == plc_lamp_green) {
        console_line("*** the PLC did not take " + std::to_string(failed) +
                     " command(s): conveyor, light or automatic run may not have switched; check its cable ***");
        ui->lab_plc_isconnect->setStyleSheet(lamp_yellow);
    } else if (failed == 0 && ui->lab_plc_isconnect->styleSheet() == lamp_yellow) {
        console_line(">>> the PLC answers again >>>");
        ui->lab_plc_isconnect->setStyleSheet(plc_lamp_green);
    }
    set_pair(ui->btn_open_conveyor, ui->btn_close_conveyor, sequence.conveyor);
    set_pair(ui->btn_open_lamp, ui->btn_close_lamp, sequence.lamp);
}

int Widget::connect_modbus()
{
    const int connected = plc_connect(plant.serial_device);
    plc_set_response_timeout(plant.plc_response_timeout_ms);
    if (connected != 0)
        console_line("*** the PLC's serial port cannot be opened: conveyor, light and automatic run are not "
                     "switched; check the cable, then restart the program ***");
    return connected;
}

void Widget::release_plc()
{
    plc_release();
}

int Widget::plc_command(int tries, int coil, int value)
{
    return plc_write_coil(tries, coil, value);
}

int Widget::plc_auto_start()
{
    run_plc(plc_auto_start_sequence);
    return 0;
}

int Widget::plc_auto_stop()
{
    run_plc(plc_auto_stop_sequence);
    return 0;
}

// The buttons' sequences block the thread whole; they only must not run
// inside a sequence that lets events through.
void Widget::on_btn_open_conveyor_clicked()
{
    if (ask_for(OperatorRequest::plc))
        run_plc(plc_conveyor_on);
}
void Widget::on_btn_close_conveyor_clicked()
{
    if (ask_for(OperatorRequest::plc))
        run_plc(plc_conveyor_off);
}
void Widget::on_btn_open_lamp_clicked()
{
    if (ask_for(OperatorRequest::plc))
        run_plc(plc_lamp_on);
}
void Widget::on_btn_close_lamp_clicked()
{
    if (ask_for(OperatorRequest::plc))
        run_plc(plc_lamp_off);
}
