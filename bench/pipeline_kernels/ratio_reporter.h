#pragma once
// Console output of Google Benchmark, followed by the ratios of chosen pairs
// of runs, so the comparisons come out of the same run as the figures.

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

struct RatioPair {
    std::string label;
    std::string numerator;    // run name whose time per iteration is divided
    std::string denominator;  // ... by this one's
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::vector<RatioPair> pairs, bool color)
        : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular), pairs(std::move(pairs))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::vector<RatioPair> pairs;
    std::map<std::string, double> seconds_per_iteration;
    std::set<std::string> medians;
};
