#pragma once
// The faults of encoder-triggered cameras for the launcher's fault table:
// trigger pulses a camera misses or counts twice, buffers duplicated,
// swapped or lost on the way, a restarted block count, 16-bit block IDs.
// Each is a change of the stand-in camera library's fault plan.

#include "plant_faults.h"

#include <vector>

std::vector<PlantFault> camera_faults();
