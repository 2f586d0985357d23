#pragma once
// What keeps the valves from firing right, as the sorting page's label says
// it: one entry a cause, with the operator's words and what to do. The
// exchange's zero-map causes are its console words; the link causes are the
// panel's own. The label shows the most urgent cause in force.

#include <string>
#include <vector>

struct SortingAlarm {
    std::string cause;    // the console's words for it
    std::string label;    // the operator's (Chinese), short
    std::string action;   // what the operator does about it
};

const std::vector<SortingAlarm>& sorting_alarms();

// Causes the panel itself knows while sorting runs.
constexpr char cause_lower_none[] = "no lower machine has connected";
constexpr char cause_lower_gone[] = "the lower machine is gone";
constexpr char cause_lower_late[] = "the lower machine is late";
constexpr char cause_both_cameras_lost[] = "both cameras are lost";
constexpr char cause_spectral_lost[] = "the spectral camera is lost";
constexpr char cause_rgb_lost[] = "the RGB camera is lost";
constexpr char cause_no_cameras[] = "sorting needs both cameras";
constexpr char cause_classifier_gone[] = "the classifier went away";
// Its answers take longer than the belt gives a pair (pair_budget.h).
constexpr char cause_model_over_budget[] = "the classifier's model is over its time budget";
// No map for a second (sorting_watch.h).
constexpr char cause_no_frames[] = "neither camera sends frames";
constexpr char cause_no_spectral_frames[] = "the spectral camera sends no frames";
constexpr char cause_no_rgb_frames[] = "the RGB camera sends no frames";
constexpr char cause_classifier_holds[] = "the classifier has not answered its pair";
constexpr char cause_no_maps[] = "no valve map is made";
// Trigger pulses a camera missed (the capture threads say how many).
constexpr char cause_spectral_missed_pulses[] = "the spectral camera missed trigger pulses";
constexpr char cause_rgb_missed_pulses[] = "the RGB camera missed trigger pulses";
constexpr char cause_both_missed_pulses[] = "both cameras missed trigger pulses";

struct SortingLinks {
    bool lower_none = false;   // none has connected this run
    bool lower_gone = false;
    bool lower_late = false;
    bool spectral_lost = false;
    bool rgb_lost = false;
};

// The most urgent link cause in force, empty when none: without the lower
// machine no valve fires at all, without a camera no map is classified.
std::string link_cause(const SortingLinks& links);

// "label：action" for a cause; one the table lacks is named as it is.
std::string sorting_alarm_text(const std::string& cause);
