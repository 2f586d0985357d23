#pragma once
// What the spectral capture loop calls for every good line: the line
// processing while sorting, the reference capture during calibration.

#include <cstdint>

long onDataCallback_acquisition(unsigned char* data, unsigned long, unsigned long block_id);
long onDataCallback_calibration(unsigned char* data, unsigned long, unsigned long block_id);

// Lines summed so far in the running reference capture.
extern uint16_t calibration_frame_count;
constexpr int calibration_lines = 35;
