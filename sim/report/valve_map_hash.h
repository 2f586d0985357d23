#pragma once
// A fingerprint of a valve map, to match the maps the lower machine received
// with the maps the program emitted, one by one.

#include <cstddef>
#include <cstdint>

uint64_t valve_map_hash(const uint8_t* map, size_t size);
