#include "run_quarters.h"

#include "pipeline/valve_map.h"
#include "slot_placing.h"

#include <algorithm>
#include <cstdio>

std::vector<Quarter> score_quarters(const LowerRuns& lower, const std::vector<SavedValveMap>& received,
                                    const std::vector<PairOrigin>& origins, const belt::Scene& scene)
{
    std::vector<PlacedMap> placed;
    place_by_slot(lower, received, origins, placed);
    std::vector<Quarter> out;
    if (placed.size() < 4)
        return out;
    std::stable_sort(placed.begin(), placed.end(),
                     [](const PlacedMap& a, const PlacedMap& b) { return a.first_row < b.first_row; });
    const int64_t first = placed.front().first_row, end = placed.back().first_row + mask_rows;
    for (int q = 0; q < 4; ++q) {
        Quarter quarter;
        quarter.first_line = first + (end - first) * q / 4;
        quarter.end_line = first + (end - first) * (q + 1) / 4;
        std::vector<PlacedMap> mine;
        for (const PlacedMap& p : placed)
            if (p.first_row >= quarter.first_line && p.first_row < quarter.end_line)
                mine.push_back(p);
        quarter.owed = int(mine.size());
        quarter.score = score_maps(mine, scene);
        out.push_back(quarter);
    }
    return out;
}

std::string quarters_text(const std::vector<Quarter>& quarters, double line_rate)
{
    if (quarters.empty() || line_rate <= 0)
        return {};
    const int64_t start = quarters.front().first_line;
    std::string out;
    for (const Quarter& q : quarters) {
        const BeltScore& b = q.score;
        char text[160];
        std::snprintf(text, sizeof text, "%s%.1f-%.1f s good rejected %.3f %%, hit %d/%d", out.empty() ? "" : "; ",
                      double(q.first_line - start) / line_rate, double(q.end_line - start) / line_rate,
                      b.good_cells ? 100.0 * double(b.fired_outside_foreign) / double(b.good_cells) : 0.0, b.hit,
                      b.objects);
        out += text;
    }
    char head[64];
    std::snprintf(head, sizeof head, "  %-24s", "over time");
    return head + std::string("by quarter of the belt, from the first map: ") + out + "\n";
}
