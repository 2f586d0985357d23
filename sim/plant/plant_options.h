#pragma once
// sorter_plant's command line.

#include "fault_schedule.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct PlantOptions {
    bool help = false;             // --help: the usage and the faults, nothing run
    bool offscreen = false;
    int seconds = 30;              // of belt under sorting
    bool stay = false;             // the operator drives; Ctrl-C or closing the window ends
    double line_rate = 4800;       // encoder pulses (RGB lines) per second
    uint64_t seed = 1;             // of the belt scene
    std::string screenshots;       // PNGs of the five pages, taken while sorting runs
    std::string workdir;           // empty: a temporary one, removed at the end
    std::string report = "sorting-report.txt";
    std::string values;            // the report's figures for programs, if wanted
    std::string classifier = "scene";  // classifier_sim's mode (scene, instant), or python: the kit's scene example
    std::string classifier_command;    // any classifier, run by the shell; replaces the one above
    int classifier_timeout = 120;      // seconds the classifier may take to link
    bool realistic = false;            // --belt realistic
    bool shared_frames = false;        // --exchange shared: frames offered in shared memory
    std::string record;                // a directory for a labelled recording
    int record_every = 1;
    long long record_limit_mb = 2000;
    std::string python;                // the interpreter --classifier python runs (found at start)
    std::vector<FaultStep> faults;     // --faults, in the order they fall due
    std::optional<std::pair<int, int>> thresholds;   // spectral, RGB: written into ./parameter
};

// The command --classifier python runs: the kit with its scene example.
std::string python_scene_command(const std::string& python);

// The first of `preferred` and the python3 on the PATH that imports numpy;
// empty with *why naming the interpreters that lack it.
std::string python_with_numpy(const std::string& preferred, std::string* why);

// Unknown options and bad values go to *problems; the rest is taken.
PlantOptions parse_plant_options(const std::vector<std::string>& args, std::vector<std::string>* problems);

extern const char* const plant_usage;
// The usage with the fault table: what --help prints.
std::string plant_help();
