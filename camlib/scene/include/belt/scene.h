#pragma once
// The belt as both cameras see it: tobacco stems and foreign objects on a
// dark belt, generated from a seed. What lies at belt line y is a pure
// function of (seed, options, y), so any camera, any process and any order of
// queries sees the same belt. The scene also answers where foreign matter is,
// in valve rows (= RGB lines) and valve channels.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "belt/geometry.h"
#include "belt/materials.h"

namespace belt {

struct SceneOptions {
    double stems_per_frame = 150;     // mean count per 1024 RGB lines
    double foreign_per_frame = 3;     // mean count per 1024 RGB lines
    // The realistic belt (belt/realism.h): varied good material with leaf
    // and dust, hard foreign matter, objects touching, and the cameras'
    // noise, pixel faults and lamp drift. Off: the clean belt, unchanged.
    bool realistic = false;
};

// A convex polygon on the belt: x in RGB pixels, y in RGB lines. A pixel
// (x, line) is covered when its centre (x + 0.5, line + 0.5) is inside.
struct SceneObject {
    Material material = Material::Stem;
    uint8_t variant = 0;   // realistic belt only (material_variants)
    int vertex_count = 0;
    std::array<double, 8> x{}, y{};
    double y_min = 0, y_max = 0;
    // Exact coverage (filled for foreign objects; conservative for stems).
    int64_t row_begin = 0, row_end = 0;
    int pixel_begin = 0, pixel_end = 0;

    // Covered pixels [x_begin, x_end) of one line; false when none.
    bool span(int64_t line, int& x_begin, int& x_end) const;
};

// The objects whose centre lies in one block of lines: stems first, then
// the foreign objects from index first_foreign on.
struct SceneBlock {
    std::vector<SceneObject> objects;
    std::size_t first_foreign = 0;
};

// Ground truth of one foreign object; ends are exclusive.
struct ObjectExtent {
    Material material;
    int64_t row_begin, row_end;        // valve rows = RGB lines
    int channel_begin, channel_end;    // valve channels 0..256
    int pixel_begin, pixel_end;        // RGB pixels 0..4096
};

// A run of one material across a line.
struct Span {
    int x_begin, x_end;
    Material material;
    uint8_t variant = 0;
    // Stems and leaf on the realistic belt: where between half a moisture
    // level drier (0) and half wetter (255) than its variant this one lies.
    uint8_t wetness = 128;
};

class Scene {
public:
    static constexpr int block_lines = 256;
    static constexpr int reach = 320;   // no object extends further from its centre

    explicit Scene(uint64_t seed, SceneOptions options = {});

    uint64_t seed() const { return seed_; }
    const SceneOptions& options() const { return options_; }

    SceneBlock block(int64_t index) const;
    static int64_t block_of(int64_t line);

    // Foreign objects covering any row of [row_begin, row_end), ordered by
    // first row; extents are whole, not clipped to the query.
    std::vector<ObjectExtent> objects_in(int64_t row_begin, int64_t row_end) const;
    // Is any pixel of valve cell (row, channel) covered by foreign matter?
    bool foreign_at(int64_t row, int channel) const;
    // rows x 256 bytes, 1 where foreign_at would be true; the fast way to
    // check a whole valve map.
    std::vector<uint8_t> foreign_map(int64_t row_begin, int rows) const;
    // The material seen on top at a pixel.
    Material material_at(int64_t line, int pixel) const;
    // The runs of one line in painting order: belt, stems, foreign objects.
    void spans(int64_t line, std::vector<Span>& out) const;

private:
    uint64_t seed_;
    SceneOptions options_;
};

// Walks a scene line by line with a small cache of generated blocks. One
// cursor per thread; the scene itself is immutable and shared.
class SceneCursor {
public:
    explicit SceneCursor(std::shared_ptr<const Scene> scene);

    const Scene& scene() const { return *scene_; }
    // Valid until the next call.
    const std::vector<Span>& spans(int64_t line);

private:
    const SceneBlock& cached_block(int64_t index);

    struct Entry {
        int64_t index = 0;
        uint64_t last_use = 0;   // 0: empty
        SceneBlock block;
    };
    std::shared_ptr<const Scene> scene_;
    std::array<Entry, 8> cache_{};
    uint64_t tick_ = 0;
    std::vector<Span> spans_;
};

}  // namespace belt
