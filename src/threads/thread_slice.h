#pragma once
// Asks the scheduler to run the calling thread in short slices, so a thread
// that sleeps most of the time and must answer at once when woken (the
// classifier exchange, the GUI thread that hands each valve map on) takes
// the processor from a thread that computes instead of waiting for that
// thread's slice to end. Its share of the processor stays as it was: the
// policy and nice value are kept. Kernels before 6.12 take the request and
// ignore it; a refusal is told once and changes nothing else.

#include <cstdint>

constexpr uint64_t short_slice_ns = 300000;

// True when the kernel took the request (or had nothing to change).
bool ask_short_slice(const char* who);

// The calling thread's slice as the kernel reports it (the default one
// unless asked for; 0 on a kernel that keeps none); -1 when it cannot be read.
int64_t current_slice_ns();
