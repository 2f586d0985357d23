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
