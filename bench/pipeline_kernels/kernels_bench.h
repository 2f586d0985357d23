#pragma once
// Registration of the kernel benchmarks; each adds the ratios it wants shown.

#include "ratio_reporter.h"

#include <vector>

void register_reflectance_benchmarks(std::vector<RatioPair>& pairs);
void register_valve_map_benchmarks(std::vector<RatioPair>& pairs);
