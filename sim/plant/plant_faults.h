#pragma once
// The faults the simulated plant can be given, one entry each: its name, what
// its argument means, what the operator then sees (lamp and label), and the
// action. The launcher runs them at the seconds of --faults and when typed at
// the terminal with --stay. Peer faults act on the peers' processes or their
// control lines; camera faults are calls into the stand-in camera library,
// which runs in the launcher's own process.

#include "fault_schedule.h"

#include <functional>
#include <string>
#include <vector>

class PlantPeers;
class Widget;

// What the actions reach. Actions run on the launcher's driver thread; a
// peer's process is started, and the panel touched, through on_main: on the
// GUI thread, which the peers must live with, the caller waiting.
struct FaultContext {
    PlantPeers& peers;
    std::function<bool(std::function<bool(Widget&)>)> on_main;
    // Which link faults are in force, so "back" mends the right one and the
    // end of the run can mend what the schedule left.
    bool lower_gone = false;
    bool lower_late = false;
    bool classifier_stopped = false;
    bool monitor_gone = false;
};

struct PlantFault {
    std::string name;
    std::string argument;   // what NAME=ARG takes; empty: no argument
    std::string shows;      // the lamp and the sorting page's label
    // The argument's problem, empty when it is fine (not called without one).
    std::function<std::string(const std::string& argument)> check;
    // False with *error when it could not be done.
    std::function<bool(const std::string& argument, FaultContext& plant, std::string* error)> act;
};

const std::vector<PlantFault>& plant_faults();
const PlantFault* find_plant_fault(const std::string& name);

// The step's problem against the table (unknown name, a missing, unwanted or
// bad argument); empty when it can run.
std::string fault_step_problem(const FaultStep& step);

// The table as --help shows it, one fault a few lines.
std::string plant_faults_help();

// The step's name and argument as typed.
std::string fault_step_text(const FaultStep& step);
