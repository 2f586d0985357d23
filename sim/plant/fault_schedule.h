#pragma once
// The launcher's fault schedule: "SEC:NAME[=ARG],SEC:NAME[=ARG],..." with SEC
// the seconds since sorting started, and the same NAME[=ARG] typed at the
// terminal. What a name does is the fault table's (plant_faults.h).

#include <string>
#include <vector>

struct FaultStep {
    double at_seconds = 0;
    std::string name;
    std::string argument;   // empty: none given
};

// The steps in the order they fall due (as written where two fall together).
// Each malformed item goes to *problems and is left out.
std::vector<FaultStep> parse_fault_schedule(const std::string& text, std::vector<std::string>* problems);

// "NAME" or "NAME=ARG", at 0 s; surrounding blanks dropped.
FaultStep parse_fault_command(const std::string& text);
