/*
 * Runs the kernel benchmarks on one OpenCV thread and prints their time ratios. Registration must
 * fill the pairs first, because the reporter takes its own copy.
 */
#include "kernels_bench.h"

#include <opencv2/core.hpp>

#include <unistd.h>

int main(int argc, char** argv)
{
    // The straightforward version ran on the capture thread alone.
    cv::setNumThreads(1);

    std::vector<RatioPair> pairs;
    register_reflectance_benchmarks(pairs);
    register_valve_map_benchmarks(pairs);
    register_allocator_benchmarks();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colour is used only when stdout is a terminal.
    RatioReporter reporter(pairs, isatty(STDOUT_FILENO) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
