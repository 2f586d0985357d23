#include "pair_truth.h"

#include "belt/render.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int frame_rows = belt::rgb_frame_lines;
constexpr int spectral_lines = belt::rgb_frame_lines / belt::rgb_lines_per_spectral_line;

void paint_line(belt::SceneCursor& cursor, int64_t line, uint8_t* out)
{
    for (const belt::Span& s : cursor.spans(line))
        std::memset(out + s.x_begin, int(s.material), std::size_t(s.x_end - s.x_begin));
}

}  // namespace

PairTruth pair_truth(const belt::Scene& scene, int64_t rgb_first_line, int64_t spectral_first_line)
{
    PairTruth t;
    auto shared = std::make_shared<const belt::Scene>(scene.seed(), scene.options());
    belt::SceneCursor cursor(shared);
    t.rgb.resize(std::size_t(frame_rows) * belt::rgb_pixels);
    for (int r = 0; r < frame_rows; ++r)
        paint_line(cursor, rgb_first_line + r, &t.rgb[std::size_t(r) * belt::rgb_pixels]);
    t.spectral.resize(std::size_t(spectral_lines) * belt::spectral_columns);
    std::vector<uint8_t> line(belt::rgb_pixels);
    for (int l = 0; l < spectral_lines; ++l) {
        paint_line(cursor, belt::spectral_belt_line(spectral_first_line + 4 * int64_t(l)), line.data());
        for (int j = 0; j < belt::spectral_columns; ++j)
            t.spectral[std::size_t(l) * belt::spectral_columns + j] = line[belt::spectral_column_pixel(j)];
    }
    t.foreign_cells = scene.foreign_map(rgb_first_line, frame_rows);

    const int64_t end = rgb_first_line + frame_rows;
    for (int64_t k = belt::Scene::block_of(rgb_first_line - belt::Scene::reach);
         k <= belt::Scene::block_of(end - 1 + belt::Scene::reach); ++k) {
        const belt::SceneBlock block = scene.block(k);
        for (std::size_t i = block.first_foreign; i < block.objects.size(); ++i) {
            const belt::SceneObject& o = block.objects[i];
            if (o.row_end <= rgb_first_line || o.row_begin >= end)
                continue;
            const int32_t index = int32_t(t.objects.size() / truth_object_fields);
            const int64_t id = k * 4096 + int64_t(i - block.first_foreign);
            const bool whole = o.row_begin >= rgb_first_line && o.row_end <= end;
            t.objects.insert(t.objects.end(), {id, int64_t(o.material), o.row_begin, o.row_end, int64_t(o.pixel_begin),
                                               int64_t(o.pixel_end), int64_t(whole)});
            for (int64_t row = std::max(o.row_begin, rgb_first_line); row < std::min(o.row_end, end); ++row) {
                int xb, xe;
                if (!o.span(row, xb, xe))
                    continue;
                for (int c = xb / belt::pixels_per_channel; c <= (xe - 1) / belt::pixels_per_channel; ++c)
                    t.object_cells.insert(t.object_cells.end(), {index, int32_t(row - rgb_first_line), c});
            }
        }
    }
    return t;
}
