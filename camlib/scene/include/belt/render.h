#pragma once
// Camera data of the belt scene. Generation is a gather and fill from
// precomputed level and noise tables, cheap enough to run beside the real
// pipeline. A renderer keeps a scene cursor: use one per thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "belt/scene.h"

namespace belt {

// Raw spectral lines: one row per selected sensor row (in the given order),
// 1024 columns of 12-bit counts in 16-bit words, rows 1024 samples apart.
class SpectralRenderer {
public:
    SpectralRenderer(std::shared_ptr<const Scene> scene, std::vector<int> sensor_rows);

    int height() const { return int(rows_.size()); }
    const std::vector<int>& sensor_rows() const { return rows_; }

    // The line taken over belt lines [position, position + 4): it shows
    // belt line position + 2, column j at pixel 4j + 2.
    void render(int64_t position, View view, uint16_t* out);

    // Mean counts of a material at one selected row, without noise (clean belt).
    uint16_t level(Material m, int row_index) const;

private:
    void render_realistic(int64_t position, View view, uint16_t* out);

    SceneCursor cursor_;
    bool realistic_;
    std::vector<int> rows_;
    std::vector<uint16_t> levels_;         // (material x variant) x height
    std::vector<uint8_t> column_material_; // 1024 keys: material x variants + variant
    std::vector<uint8_t> column_wetness_;  // realistic belt: Span::wetness
    struct Run {
        int begin, end;
        uint8_t key;
        float wetter = 0;   // realistic belt: moisture levels beyond the variant's, -0.5..0.5
    };
    std::vector<Run> runs_;
    // Realistic belt: counts above dark of each key and row with the lamp at
    // full light, each pixel's dark level (hot ones raised) and gain.
    std::vector<float> signal_;
    std::vector<float> pixel_dark_;        // height x 1024
    std::vector<float> pixel_gain_;        // height x 1024
    // Per line: each column's share of the light (edge shadows, texture)
    // and its glare in flat reflectance; per row the white tile's signal.
    std::vector<float> light_, glare_, white_signal_;
    std::vector<float> water_;             // per row: one moisture level's water band, in counts
};

// RGB lines of 4096 pixels x 3 bytes (R, G, B).
class RgbRenderer {
public:
    explicit RgbRenderer(std::shared_ptr<const Scene> scene);

    void render_line(int64_t line, View view, uint8_t* out);
    // count lines, each 12288 bytes after the previous.
    void render_lines(const int64_t* lines, int count, View view, uint8_t* out);

private:
    // Edge shadows, glare and dirt over a line filled with its materials.
    void add_realistic_light(int64_t line, uint8_t* out);

    SceneCursor cursor_;
    bool realistic_;
    std::vector<uint8_t> top_;   // realistic belt: each pixel's key
};

// The spectral line's view of the belt, for checks against the scene.
constexpr int64_t spectral_belt_line(int64_t position) { return position + 2; }
constexpr int spectral_column_pixel(int column) { return column * pixels_per_column + 2; }

}  // namespace belt
