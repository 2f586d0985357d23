#pragma once
// Division rounding towards minus infinity, for places and slots before a
// run's origin (negative pulses).

#include <cstdint>

constexpr int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
