#pragma once
// Registration of the kernel benchmarks; each adds the ratios it wants shown.

#include "ratio_reporter.h"

#include <vector>

void register_reflectance_benchmarks(std::vector<RatioPair>& pairs);
void register_valve_map_benchmarks(std::vector<RatioPair>& pairs);
// The OpenCV formula with glibc's mmap and trim thresholds raised; changes the
// allocator for the rest of the process, so it is registered last.
void register_allocator_benchmarks();
