#pragma once
// A broken property ends the run like a crash, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                    \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         what);                                                        \
            std::abort();                                                              \
        }                                                                              \
    } while (0)
