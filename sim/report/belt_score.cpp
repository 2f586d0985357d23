#include "belt_score.h"

#include <algorithm>

namespace {

constexpr int map_rows = belt::rgb_frame_lines;

// Rows covered by the maps, as sorted, merged [begin, end) runs.
std::vector<std::pair<int64_t, int64_t>> covered_runs(const std::vector<PlacedMap>& maps)
{
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (const PlacedMap& m : maps) {
        // Touching maps join as well: with 1024 rows each, maps at 0 and 1024 give the run [0,
        // 2048), maps at 0 and 1100 give two runs.
        if (!runs.empty() && m.first_row <= runs.back().second)
            runs.back().second = std::max(runs.back().second, m.first_row + map_rows);
        else
            runs.emplace_back(m.first_row, m.first_row + map_rows);
    }
    return runs;
}

bool wholly_covered(const std::vector<std::pair<int64_t, int64_t>>& runs, int64_t begin, int64_t end)
{
    for (const auto& [a, b] : runs)
        if (a <= begin && end <= b)
            return true;
    return false;
}

// The last map that begins at or before the row, if it reaches the row.
const PlacedMap* map_at(const std::vector<PlacedMap>& maps, int64_t row)
{
    // All maps are equally long, so when the last one to begin by this row does not reach it, no
    // earlier one does.
    auto after = std::upper_bound(maps.begin(), maps.end(), row,
                                  [](int64_t r, const PlacedMap& m) { return r < m.first_row; });
    if (after == maps.begin())
        return nullptr;
    const PlacedMap& m = *(after - 1);
    return row < m.first_row + map_rows ? &m : nullptr;
}

void count_cells(const std::vector<PlacedMap>& maps, const belt::Scene& scene, BeltScore& score)
{
    for (const PlacedMap& m : maps) {
        const std::vector<uint8_t> truth = scene.foreign_map(m.first_row, map_rows);
        for (int r = 0; r < map_rows; ++r) {
            for (int c = 0; c < belt::valve_channels; ++c) {
                const bool foreign = truth[size_t(r) * belt::valve_channels + c] != 0;
                const bool fired = valve_bit(m.bits, r, c);
                score.fired += fired;
                score.good_cells += !foreign;
                score.fired_outside_foreign += fired && !foreign;
            }
        }
        score.cells += int64_t(map_rows) * belt::valve_channels;
        count_good_rejects(scene, m.first_row, m.bits, truth.data(), score.good_by_material);
    }
}

void judge_object(const belt::SceneObject& o, const std::vector<PlacedMap>& maps, BeltScore& score)
{
    bool hit = false;
    for (int64_t row = o.row_begin; row < o.row_end; ++row) {
        int x_begin, x_end;
        if (!o.span(row, x_begin, x_end))
            continue;
        const PlacedMap* m = map_at(maps, row);
        // x_end is exclusive, hence the - 1. If a channel were 4 pixels wide, pixels [6, 9) would
        // touch channels 1 and 2, and [6, 8) channel 1 alone.
        for (int c = x_begin / belt::pixels_per_channel; c <= (x_end - 1) / belt::pixels_per_channel; ++c) {
            const bool fired = valve_bit(m->bits, int(row - m->first_row), c);
            ++score.foreign_cells;
            score.foreign_cells_fired += fired;
            hit = hit || fired;
        }
    }
    ++score.objects;
    MaterialScore& by = score.by_material[static_cast<int>(o.material)];
    ++by.objects;
    if (hit) {
        ++score.hit;
        ++by.hit;
    } else {
        const int pixel_begin = o.pixel_begin, pixel_end = o.pixel_end;
        // The channel range is half-open like the rows, so 1 is added to the last channel touched.
        score.missed.push_back({o.material, o.row_begin, o.row_end, pixel_begin / belt::pixels_per_channel,
                                (pixel_end - 1) / belt::pixels_per_channel + 1});
    }
}

}  // namespace

BeltScore score_maps(std::vector<PlacedMap> maps, const belt::Scene& scene)
{
    BeltScore score;
    if (maps.empty())
        return score;
    std::stable_sort(maps.begin(), maps.end(),
                     [](const PlacedMap& a, const PlacedMap& b) { return a.first_row < b.first_row; });
    count_cells(maps, scene, score);
    const auto runs = covered_runs(maps);
    // The span from the first run to the last, gaps included. The block search goes further by
    // reach at both ends, for objects centred outside that extend into it.
    const int64_t first = runs.front().first, last = runs.back().second;
    // Every object belongs to the one block that holds its centre.
    for (int64_t k = belt::Scene::block_of(first - belt::Scene::reach);
         k <= belt::Scene::block_of(last - 1 + belt::Scene::reach); ++k) {
        const belt::SceneBlock block = scene.block(k);
        for (size_t i = block.first_foreign; i < block.objects.size(); ++i) {
            const belt::SceneObject& o = block.objects[i];
            // Objects wholly outside the span are not counted at all; one that lies in a gap
            // inside it counts as partly covered.
            if (o.row_end <= first || o.row_begin >= last)
                continue;
            if (wholly_covered(runs, o.row_begin, o.row_end))
                judge_object(o, maps, score);
            else
                ++score.partly_covered;
        }
    }
    return score;
}
