/*
 * Collects the real time per iteration of each run by name while the console output goes on as
 * usual, then prints one quotient per requested pair at the end. Both steps share the map of
 * times, held in seconds so that runs reported in different units can be divided.
 */
#include "ratio_reporter.h"

#include <cstdio>

static double seconds(double value, benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kNanosecond:
        return value * 1e-9;
    case benchmark::kMicrosecond:
        return value * 1e-6;
    case benchmark::kMillisecond:
        return value * 1e-3;
    case benchmark::kSecond:
        return value;
    }
    return value;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    // With repetitions the median stands for the run; otherwise the one run.
    for (const Run& run : runs) {
        if (run.error_occurred)
            continue;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const std::string name = run.run_name.str();
        // A plain run never replaces a stored median, while a median replaces whatever is there.
        if (median || (run.run_type == Run::RT_Iteration && !medians.count(name)))
            seconds_per_iteration[name] = seconds(run.GetAdjustedRealTime(), run.time_unit);
        if (median)
            medians.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::printf("\nRatios of real time per iteration:\n");
    for (const RatioPair& pair : pairs) {
        const auto n = seconds_per_iteration.find(pair.numerator);
        const auto d = seconds_per_iteration.find(pair.denominator);
        // A benchmark left out by a filter or ended by an error has no entry; a zero time would
        // divide by zero.
        if (n == seconds_per_iteration.end() || d == seconds_per_iteration.end() ||
            d->second <= 0.0) {
            std::printf("  %-58s  (not run)\n", pair.label.c_str());
            continue;
        }
        std::printf("  %-58s %7.2f\n", pair.label.c_str(), n->second / d->second);
    }
    std::fflush(stdout);
}
