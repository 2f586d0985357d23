#pragma once
// A model the classifier ran in shadow (fired nothing), as its pair log
// tells it: its name, its time a pair, how far its marks agree with the
// live model's, and the pairs it skipped to keep out of the live model's way.

#include <cstdint>
#include <string>
#include <vector>

struct ShadowSummary {
    std::string model;                  // empty: no shadow ran
    std::vector<int64_t> ns;            // its time for each pair it ran on
    int64_t both = 0, either = 0;       // marks of both models, marks of either
    int skipped = 0;
};

ShadowSummary read_shadow_lines(const std::vector<std::string>& pair_log_lines);

// "  shadow model            NAME: N pairs, median X ms (the budget 213 ms), marks agree A % ..." or empty.
std::string shadow_text(const ShadowSummary& s, double budget_ms);
