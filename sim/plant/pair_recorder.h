#pragma once
// Follows every valve map the program emits back to its frame pair and places
// the pair on the belt through the simulated cameras' record of block IDs,
// while that record still holds them.

#include "pair_origin.h"

#include <mutex>
#include <vector>

struct ValveMapOrigin;
class PairRecording;

class PairRecorder {
public:
    // Becomes the exchange's valve-map hook; before the Widget starts its
    // exchange thread. The recorder must outlive that thread.
    // recording, if given, is offered every classified pair; it must outlive
    // the exchange thread too.
    void install(PairRecording* recording = nullptr);
    static void uninstall();

    // The maps the program sent on, with where their pairs came from (a
    // map of a run that had ended when it was taken is not sent: left out).
    std::vector<PairOrigin> origins() const;

    // The hook itself: on the exchange thread, a few microseconds.
    void record(const ValveMapOrigin& origin);

private:
    PairRecording* recording_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<PairOrigin> origins_;
    std::vector<bool> of_ended_run_;
    size_t taken_ = 0;
};
