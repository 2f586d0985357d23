#pragma once
// The PLC's switching sequences as data, and the runner that plays them on
// the calling thread.

#include <functional>
#include <vector>

struct PlcStep {
    enum Kind { write, sleep };
    Kind kind;
    int coil;   // write
    int value;  // write
    int ms;     // sleep
};

inline PlcStep write_step(int coil, int value) { return {PlcStep::write, coil, value, 0}; }
inline PlcStep sleep_step(int ms) { return {PlcStep::sleep, 0, 0, ms}; }

// How a sequence leaves a pair of open/close buttons: `on` means open
// disabled and close enabled, `off` the reverse.
enum class PlcButtons { untouched, on, off };

struct PlcSequence {
    const char* name;
    std::vector<PlcStep> steps;
    PlcButtons conveyor;
    PlcButtons lamp;
};

const int plc_sequence_tries = 3;

extern const PlcSequence plc_conveyor_on;
extern const PlcSequence plc_conveyor_off;
extern const PlcSequence plc_lamp_on;
extern const PlcSequence plc_lamp_off;
extern const PlcSequence plc_auto_start_sequence;
extern const PlcSequence plc_auto_stop_sequence;

using PlcSleep = std::function<void(int ms)>;

// Blocks the calling thread.
void plc_thread_sleep(int ms);

// Every write gets plc_sequence_tries attempts; a failed write is reported by
// plc_write_coil and the sequence goes on. Returns the number of failed writes.
int run_plc_sequence(const std::vector<PlcStep>& steps, const PlcSleep& sleep = plc_thread_sleep);
