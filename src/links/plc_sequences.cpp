/*
 * Plays switching sequences held as step lists: run_plc_sequence walks the steps in order, handing
 * writes to plc_write_coil and pauses to a sleep function the caller may replace. The sequences
 * here each set the selector and wait a second before any other coil. Their button states are data
 * for the caller; the runner sees only the steps.
 */
#include "links/plc_sequences.h"

#include "links/plc_link.h"

#include <chrono>
#include <thread>

// 2048 selects manual (1) or automatic (0) before anything else is switched.
static const int selector = 2048;
static const int conveyor_a = 2580, conveyor_b = 2575;
static const int lamp_a = 2579, lamp_b = 2068;
static const int auto_a = 2600, auto_b = 2602, auto_c = 2598, auto_last = 2599;

const PlcSequence plc_conveyor_on = {
    "conveyor on",
    {write_step(selector, 1), sleep_step(1000), write_step(conveyor_a, 1), write_step(conveyor_b, 1)},
    PlcButtons::on, PlcButtons::untouched};

const PlcSequence plc_conveyor_off = {
    "conveyor off",
    {write_step(selector, 1), sleep_step(1000), write_step(conveyor_a, 0), write_step(conveyor_b, 0)},
    PlcButtons::off, PlcButtons::untouched};

const PlcSequence plc_lamp_on = {
    "lamp on",
    {write_step(selector, 1), sleep_step(1000), write_step(lamp_a, 1), write_step(lamp_b, 1)},
    PlcButtons::untouched, PlcButtons::on};

const PlcSequence plc_lamp_off = {
    "lamp off",
    {write_step(selector, 1), sleep_step(1000), write_step(lamp_a, 0), write_step(lamp_b, 0)},
    PlcButtons::untouched, PlcButtons::off};

// auto_last follows the other three by 2 s, and with the final pause the sleeps alone take 5 s.
const PlcSequence plc_auto_start_sequence = {
    "automatic start",
    {write_step(selector, 0), sleep_step(1000), write_step(auto_a, 1), write_step(auto_b, 1),
     write_step(auto_c, 1), sleep_step(2000), write_step(auto_last, 1), sleep_step(2000)},
    PlcButtons::on, PlcButtons::on};

const PlcSequence plc_auto_stop_sequence = {
    "automatic stop",
    {write_step(selector, 0), sleep_step(1000), write_step(auto_a, 0), write_step(auto_b, 0),
     write_step(auto_c, 0), write_step(auto_last, 0)},
    PlcButtons::off, PlcButtons::off};

void plc_thread_sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int run_plc_sequence(const std::vector<PlcStep>& steps, const PlcSleep& sleep)
{
    // Without a PLC context each write fails at once while the pauses still pass, so the automatic
    // start then returns 5.
    int failed = 0;
    for (const PlcStep& step : steps) {
        if (step.kind == PlcStep::sleep)
            sleep(step.ms);
        else if (plc_write_coil(plc_sequence_tries, step.coil, step.value) != 0)
            ++failed;
    }
    return failed;
}
