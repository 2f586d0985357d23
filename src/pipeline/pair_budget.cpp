#include "pair_budget.h"

#include <algorithm>
#include <vector>

namespace {

double median(const std::deque<double>& values)
{
    if (values.empty())
        return 0;
    std::vector<double> v(values.begin(), values.end());
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end());
    if (v.size() % 2)
        return v[mid];
    const double upper = v[mid];
    return (*std::max_element(v.begin(), v.begin() + long(mid)) + upper) / 2;
}

void keep(std::deque<double>& values, double value)
{
    values.push_back(value);
    while (values.size() > size_t(PairBudget::kept))
        values.pop_front();
}

}  // namespace

void PairBudget::begin()
{
    *this = PairBudget();
}

void PairBudget::pair_at(int64_t place, int64_t frame_ns)
{
    if (frame_ns <= 0 || place < 0)
        return;
    // Pairs given up between two given ones still took the belt's time:
    // the gap is shared out over the places it spans.
    if (last_place_ >= 0 && place > last_place_ && frame_ns > last_ns_)
        keep(periods_ms_, double(frame_ns - last_ns_) / 1e6 / double(place - last_place_));
    last_place_ = place;
    last_ns_ = frame_ns;
}

void PairBudget::answered(int64_t took_ns)
{
    if (took_ns >= 0)
        keep(answers_ms_, double(took_ns) / 1e6);
}

double PairBudget::answer_ms() const
{
    return answers_ms_.size() >= size_t(needed) ? median(answers_ms_) : 0;
}

double PairBudget::budget_ms() const
{
    return periods_ms_.size() >= size_t(needed - 1) ? median(periods_ms_) : 0;
}

bool PairBudget::over() const
{
    const double budget = budget_ms();
    return budget > 0 && answer_ms() > budget;
}
