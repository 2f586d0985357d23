#pragma once
// The time the belt gives the classifier for a pair, and whether it keeps
// within it: the belt brings a place every 1024 lines (213 ms at 4,800
// lines/s), timed from the frames' own completion times; the classifier's
// time is from the first frame byte written to the last mask byte read.
// Both are medians of the last few pairs, so one slow pair (a warm-up, a
// classifier stopped for a while) is no model over its budget. Pure.

#include <cstdint>
#include <deque>

class PairBudget {
public:
    static constexpr int kept = 9;      // pairs the medians are taken over
    static constexpr int needed = 5;    // answers before anything is said

    // At each run's start: the pace and the times of the last run are gone.
    void begin();
    // A pair given to the classifier: its place and when its spectral frame
    // was complete (steady ns; 0: unknown).
    void pair_at(int64_t place, int64_t frame_ns);
    // Its answer came, this long after its first byte was written.
    void answered(int64_t took_ns);

    // Medians, 0 while not known.
    double answer_ms() const;
    double budget_ms() const;
    // Known, and the classifier takes longer than the belt gives.
    bool over() const;

private:
    int64_t last_place_ = -1;
    int64_t last_ns_ = 0;
    std::deque<double> periods_ms_;   // per place, between pairs given
    std::deque<double> answers_ms_;
};
