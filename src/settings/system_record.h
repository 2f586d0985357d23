#pragma once
// Counters, keypad input and the lines of ./sys_parameter.

#include "day_timer.h"
#include "settings_format.h"

#include <array>
#include <cstdint>
#include <string>

struct SystemRecord {
    explicit SystemRecord(MillisecondClock clock = monotonic_milliseconds)
        : lamp_timer(clock), run_timer(clock) {}

    DayTimer lamp_timer;
    DayTimer run_timer;
    uint32_t lamp_seconds = 0;
    std::string keypad_input;
    std::array<std::string, 3> system_lines;
    uint32_t run_seconds = 0;
    // False only when the file was there but could not be read: the
    // settings page then opens on no entry for this run, and a file written
    // meanwhile carries an empty line 2, which an empty entry opens from the
    // next start-up on.
    bool password_known = true;
    // True once a run's counting started and until its stop books it, so a
    // stop after a failed start adds nothing.
    bool counting = false;
};

// Whether a keypad entry opens the settings page: byte for byte, length
// included, and never while the password is unknown.
bool password_matches(const SystemRecord& record, const std::string& entry);

// Counting is driven by the start and stop of sorting.
void start_counting(SystemRecord& record);
void end_counting(SystemRecord& record);

// The record as ./sys_parameter holds it, and back.
SystemFile system_file_of(SystemRecord& record);
void take_system_file(SystemRecord& record, const SystemFile& file, bool password_known = true);

uint32_t whole_hours(uint32_t seconds);
