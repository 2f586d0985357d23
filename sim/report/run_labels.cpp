#include "run_labels.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int64_t frame_lines = 1024;

std::string line(const char* name, const std::string& value)
{
    char head[32];
    std::snprintf(head, sizeof head, "  %-24s", name);
    return head + value + "\n";
}

}  // namespace

std::optional<BeltStretch> belt_stretch(const std::vector<PairOrigin>& origins)
{
    std::optional<BeltStretch> s;
    for (const PairOrigin& o : origins) {
        if (!o.rgb_first_line)
            continue;
        const int64_t a = *o.rgb_first_line, b = a + frame_lines;
        if (!s)
            s = BeltStretch{a, b};
        s->first_line = std::min(s->first_line, a);
        s->end_line = std::max(s->end_line, b);
    }
    return s;
}

std::string labels_text(const RunLabels& labels, const std::optional<BeltStretch>& stretch)
{
    std::string belt = std::string(labels.realistic ? "realistic" : "clean") + ", seed " + std::to_string(labels.seed);
    if (stretch)
        belt += ": lines " + std::to_string(stretch->first_line) + " to " + std::to_string(stretch->end_line - 1);
    std::string out = line("belt stretch", belt);
    if (!labels.model.empty())
        out += line("model", labels.model);
    return out;
}

double pair_budget_ms(double line_rate) { return line_rate > 0 ? 1000.0 * frame_lines / line_rate : 0; }

std::string budget_line(double line_rate, double median_ms, double max_ms, int pairs, const std::string& model)
{
    if (line_rate <= 0 || pairs == 0)
        return {};
    const double budget = pair_budget_ms(line_rate);
    char text[256];
    if (median_ms > budget)
        std::snprintf(text, sizeof text, "%.0f ms a pair at %.0f lines/s: the model (%s) takes %.1f ms, OVER it: "
                      "too slow for the belt", budget, line_rate, model.c_str(), median_ms);
    else
        std::snprintf(text, sizeof text, "%.0f ms a pair at %.0f lines/s: median %.1f ms (%.1f %% of it), max %.1f ms%s",
                      budget, line_rate, median_ms, 100 * median_ms / budget, max_ms,
                      max_ms > budget ? " (over it)" : "");
    return line("classifier budget", text);
}

std::string good_rejects_line(const std::string& by_material)
{
    return by_material.empty() ? std::string() : line("good rejected by kind", by_material);
}

std::string labels_values(const std::optional<BeltStretch>& stretch)
{
    if (!stretch)
        return {};
    return "belt_first_line " + std::to_string(stretch->first_line) + "\nbelt_end_line " +
           std::to_string(stretch->end_line) + "\n";
}
