#pragma once
// The Modbus RTU master that drives the PLC: one process-wide context, used
// from the GUI thread only.

#include <modbus/modbus.h>

#include <string>

// Created by plc_connect and kept even when connecting fails, so that every
// later write fails and reports instead of crashing.
extern modbus_t* plc;

const int plc_slave_address = 16;
const int plc_baud = 9600;
const int plc_response_timeout_s = 1;

// How long each try waits for the PLC's answer; plc_connect sets
// plc_response_timeout_s. Without a context it does nothing.
void plc_set_response_timeout(int ms);

// Opens the serial device at 9600 8N1 for slave 16. 0 when connected, -1 when
// not ("modbus connect failed").
int plc_connect(const std::string& device);

// One coil write with up to `tries` attempts, back to back. 0 on the first
// attempt that writes one coil; -1 and "write plc failed" otherwise.
int plc_write_coil(int tries, int coil, int value);

// Closes and frees the context; plc is null afterwards.
void plc_release();
