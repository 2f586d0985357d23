#pragma once
// Gathers the report's inputs as the run ends and writes the report.

#include "run_labels.h"
#include "sorting_report.h"

#include <string>
#include <vector>

class Widget;

// Before the Widget is destroyed: its exchange counters and frame rings.
PlantCounts collect_plant_counts(const Widget& widget);

// The classifier's time per pair from its log (classifier_sim's scene mode,
// or the Python kit).
std::vector<int64_t> read_classify_times(const std::string& log_path);

std::vector<std::string> read_lines_of(const std::string& path);

// What the classifier said it is: the text after "model " in the first
// such line of its log; empty when it said nothing.
std::string read_model_line(const std::string& log_path);

// Prints the report and writes it to report_path (and its figures to
// values_path when given); false when something could not be read or written.
// The lower machine's log places its maps on the simulated encoder.
bool write_plant_report(const std::vector<PairOrigin>& origins, const std::string& maps_path,
                        const std::string& lower_log_path, const PlantCounts& counts, const RunFacts& facts,
                        const RunLabels& labels, const std::string& shadow_lines, const std::string& report_path,
                        const std::string& values_path);
