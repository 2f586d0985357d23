#include "belt/scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "belt/realism.h"
#include "random.h"

namespace belt {
namespace {

// Rounds towards minus infinity, where C++ division rounds towards zero. For a = -1 and b = 100, q
// is 0 with remainder -1, so the result is -1; without this, lines just before 0 would fall into
// block 0. b must not be 0.
int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void finish_bounds(SceneObject& o)
{
    o.y_min = *std::min_element(o.y.begin(), o.y.begin() + o.vertex_count);
    o.y_max = *std::max_element(o.y.begin(), o.y.begin() + o.vertex_count);
    o.row_begin = int64_t(std::floor(o.y_min - 0.5));
    o.row_end = int64_t(std::ceil(o.y_max)) + 1;
    o.pixel_begin = 0;
    o.pixel_end = rgb_pixels;
}

// Adds and subtracts a half-length vector u and a half-width vector v at right angles to it. The
// sign pairs walk round the outline, as span takes consecutive vertices for edges: at angle 0, 4
// by 2, the corners are (2,1), (2,-1), (-2,-1), (-2,1) from the centre.
SceneObject rectangle(Material m, double cx, double cy, double length, double width, double angle)
{
    SceneObject o;
    o.material = m;
    o.vertex_count = 4;
    const double ux = std::cos(angle) * length / 2, uy = std::sin(angle) * length / 2;
    const double vx = -std::sin(angle) * width / 2, vy = std::cos(angle) * width / 2;
    const double sx[4] = {1, 1, -1, -1}, sv[4] = {1, -1, -1, 1};
    for (int i = 0; i < 4; ++i) {
        o.x[i] = cx + sx[i] * ux + sv[i] * vx;
        o.y[i] = cy + sx[i] * uy + sv[i] * vy;
    }
    finish_bounds(o);
    return o;
}

// Points on a rotated ellipse at sorted angles always form a convex polygon.
SceneObject blob(Material m, Random& rng, double cx, double cy, double rx, double ry, int vertices)
{
    SceneObject o;
    o.material = m;
    o.vertex_count = vertices;
    const double rot = rng.uniform(0, M_PI);
    for (int i = 0; i < vertices; ++i) {
        // The jitter is at most 0.3 of a step either way, so neighbours stay at least 0.4 of a
        // step apart and the angles stay sorted. With 8 vertices the step is 45 degrees and the
        // smallest gap 18.
        const double a = (i + rng.uniform(-0.3, 0.3)) * 2 * M_PI / vertices;
        const double ex = rx * std::cos(a), ey = ry * std::sin(a);
        o.x[i] = cx + ex * std::cos(rot) - ey * std::sin(rot);
        o.y[i] = cy + ex * std::sin(rot) + ey * std::cos(rot);
    }
    finish_bounds(o);
    return o;
}

// The angle is drawn for every material, though blob draws its own rotation. Moving that draw into
// the rectangle cases would shift the random numbers after it and change the scene a seed gives.
SceneObject foreign_object(Material m, Random& rng, double cx, double cy)
{
    const double angle = rng.uniform(0, M_PI);
    switch (m) {
    case Material::String:
        return rectangle(m, cx, cy, rng.uniform(200, 600), rng.uniform(3, 6), angle);
    case Material::Paper:
        return rectangle(m, cx, cy, rng.uniform(60, 220), rng.uniform(40, 160), angle);
    case Material::PlasticFilm:
        return blob(m, rng, cx, cy, rng.uniform(40, 150), rng.uniform(30, 120), 8);
    case Material::Feather:
        return blob(m, rng, cx, cy, rng.uniform(40, 110), rng.uniform(10, 25), 8);
    default:
        return blob(m, rng, cx, cy, rng.uniform(15, 60), rng.uniform(15, 60), 6);
    }
}

// Replaces the conservative bounds by the exact covered rows and pixels.
bool measure_coverage(SceneObject& o)
{
    // A last below first means that no covered line was found yet. The first hit sets both to that
    // line, so the test also holds for negative lines.
    int64_t first = 0, last = -1;
    int px_lo = rgb_pixels, px_hi = 0;
    for (int64_t line = o.row_begin; line < o.row_end; ++line) {
        int b, e;
        if (!o.span(line, b, e))
            continue;
        if (last < first)
            first = line;
        last = line;
        px_lo = std::min(px_lo, b);
        px_hi = std::max(px_hi, e);
    }
    // No pixel centre on the belt is covered: the object keeps its wide bounds and the caller
    // drops it.
    if (last < first)
        return false;
    o.row_begin = first;
    o.row_end = last + 1;
    o.pixel_begin = px_lo;
    o.pixel_end = px_hi;
    return true;
}

int stochastic_count(Random& rng, double mean)
{
    const double m = mean * rng.uniform(0.75, 1.25);
    const double whole = std::floor(m);
    return int(whole) + (rng.uniform() < m - whole ? 1 : 0);
}

// Each object's own, from its shape: the scene's random draws stay as they were.
uint8_t wetness_of(const SceneObject& o)
{
    uint64_t x, y;
    std::memcpy(&x, &o.x[0], sizeof x);
    std::memcpy(&y, &o.y[0], sizeof y);
    return uint8_t(mix64(x ^ mix64(y)) >> 56);
}

void append_spans(const SceneBlock* const* blocks, std::size_t count, int64_t line,
                  std::vector<Span>& out)
{
    out.clear();
    out.push_back({0, rgb_pixels, Material::Belt});
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t n = 0; n < count; ++n) {
            const SceneBlock* b = blocks[n];
            const std::size_t begin = pass == 0 ? 0 : b->first_foreign;
            const std::size_t end = pass == 0 ? b->first_foreign : b->objects.size();
            for (std::size_t i = begin; i < end; ++i) {
                const SceneObject& o = b->objects[i];
                if (line < o.row_begin || line >= o.row_end)
                    continue;
                int xb, xe;
                if (o.span(line, xb, xe))
                    out.push_back({xb, xe, o.material, o.variant, wetness_of(o)});
            }
        }
    }
}

// Turns pixels into a half-open channel range that includes partly covered channels. If a channel
// had 10 pixels, pixels 15 to 30 would give channels 1 to 3, and an end of 31 would give 4. Needs
// a measured, non-empty object.
ObjectExtent extent_of(const SceneObject& o)
{
    return {o.material,
            o.row_begin,
            o.row_end,
            o.pixel_begin / pixels_per_channel,
            (o.pixel_end - 1) / pixels_per_channel + 1,
            o.pixel_begin,
            o.pixel_end};
}

// The realistic belt's block: dust, good objects (stem or leaf), the stems
// that touch or lie under foreign objects, then the foreign objects. Every
// object stays within Scene::reach of a point of its block.
SceneBlock realistic_block(uint64_t seed, const SceneOptions& options, int64_t index)
{
    namespace rs = realism;
    Random rng(mix64(seed ^ mix64(uint64_t(index)) ^ 0x7265616c69737469ull));
    const double scale = double(Scene::block_lines) / rgb_frame_lines;
    const double top = double(index) * Scene::block_lines;
    auto variant = [&rng] { return uint8_t(rng.below(material_variants)); };
    SceneBlock b;

    const int dust = stochastic_count(rng, rs::dust_per_frame * scale);
    for (int i = 0; i < dust; ++i) {
        const double cx = rng.uniform(0, rgb_pixels), cy = top + rng.uniform(0, Scene::block_lines);
        const double r = rng.uniform(0.75, 2.0);
        b.objects.push_back(blob(Material::Dust, rng, cx, cy, r, r, 5));
        b.objects.back().variant = variant();
    }
    const int stems = stochastic_count(rng, options.stems_per_frame * scale);
    for (int i = 0; i < stems; ++i) {
        const double cx = rng.uniform(0, rgb_pixels), cy = top + rng.uniform(0, Scene::block_lines);
        if (rng.uniform() < rs::leaf_share)
            b.objects.push_back(blob(Material::Leaf, rng, cx, cy, rng.uniform(30, 90), rng.uniform(20, 60), 8));
        else
            b.objects.push_back(rectangle(Material::Stem, cx, cy, rng.uniform(80, 360), rng.uniform(8, 20),
                                          rng.uniform(0, M_PI)));
        b.objects.back().variant = variant();
    }

    std::vector<SceneObject> foreign;
    const int count = stochastic_count(rng, options.foreign_per_frame * scale);
    for (int i = 0; i < count; ++i) {
        Material m;
        if (rng.uniform() < rs::hard_foreign_share)
            m = rng.below(2) ? Material::TobaccoPaper : Material::DarkPlastic;
        else
            m = foreign_materials[rng.below(int(foreign_materials.size()))];
        const double cx = rng.uniform(0, rgb_pixels), cy = top + rng.uniform(0, Scene::block_lines);
        SceneObject o;
        if (rng.uniform() < rs::small_piece_share)
            o = blob(m, rng, cx, cy, rng.uniform(3, 10), rng.uniform(3, 10), 6);
        else if (m == Material::String)
            o = rectangle(m, cx, cy, rng.uniform(200, 600),
                          rng.uniform(rs::thin_string_width_min, rs::thin_string_width_max),
                          M_PI / 2 + rng.uniform(-0.25, 0.25));
        else if (m == Material::TobaccoPaper)
            o = rectangle(m, cx, cy, rng.uniform(40, 200), rng.uniform(30, 140), rng.uniform(0, M_PI));
        else if (m == Material::DarkPlastic)
            o = blob(m, rng, cx, cy, rng.uniform(30, 120), rng.uniform(20, 90), 8);
        else
            o = foreign_object(m, rng, cx, cy);
        o.variant = variant();
        if (rng.uniform() < rs::touching_share) {
            // A stem from under the object's centre outwards, or against its side.
            const double angle = rng.uniform(0, 2 * M_PI), length = rng.uniform(80, 200);
            const double reach = rng.uniform(0, length / 2);
            b.objects.push_back(rectangle(Material::Stem, cx + std::cos(angle) * reach,
                                          cy + std::sin(angle) * reach, length, rng.uniform(8, 20), angle));
            b.objects.back().variant = variant();
        }
        if (measure_coverage(o))
            foreign.push_back(o);
    }
    b.first_foreign = b.objects.size();
    b.objects.insert(b.objects.end(), foreign.begin(), foreign.end());
    return b;
}

}  // namespace

double realism::lamp_factor(long long line)
{
    const double drift = lamp_drift_per_144000_lines * double(std::max(line, 0LL)) / 144000.0;
    const double ripple = lamp_ripple * std::sin(2 * M_PI * double(line) / lamp_ripple_period_lines);
    const double ageing = lamp_ageing_per_hour * double(std::max(line, 0LL)) / lines_per_hour;
    return std::max(lamp_floor, 1.0 - drift) * (1.0 - ageing) + ripple;
}

bool realism::dirty_at(unsigned long long seed, long long line, int pixel)
{
    const uint64_t cell = uint64_t(line / dirt_cell_lines) * 4096 + uint64_t(pixel / dirt_cell_pixels);
    return mix64(mix64(seed ^ 0x64697274ull) + cell) % dirt_one_in == 0;
}

bool realism::glare_at(unsigned long long seed, long long line, int pixel)
{
    const uint64_t cell = uint64_t(line / glare_cell_lines) * 4096 + uint64_t(pixel / glare_cell_pixels);
    return mix64(mix64(seed ^ 0x676c6172ull) + cell) % glare_one_in == 0;
}

double realism::edge_shadow_light(int beyond)
{
    if (beyond < 0 || beyond >= edge_shadow_pixels)
        return 1.0;
    return 1.0 - edge_shadow_depth * double(edge_shadow_pixels - beyond) / edge_shadow_pixels;
}

bool SceneObject::span(int64_t line, int& x_begin, int& x_end) const
{
    const double yc = double(line) + 0.5;
    if (yc < y_min || yc > y_max)
        return false;
    double lo = 1e300, hi = -1e300;
    for (int i = 0; i < vertex_count; ++i) {
        const int j = (i + 1) % vertex_count;
        const double yi = y[i], yj = y[j];
        // An edge includes its lower y end but not its upper one, so a horizontal edge does not
        // match and the division below cannot be by zero.
        if ((yi <= yc && yc < yj) || (yj <= yc && yc < yi)) {
            const double xc = x[i] + (yc - yi) * (x[j] - x[i]) / (yj - yi);
            lo = std::min(lo, xc);
            hi = std::max(hi, xc);
        }
    }
    if (lo > hi)
        return false;
    x_begin = std::max(0, int(std::ceil(lo - 0.5)));
    x_end = std::min(rgb_pixels, int(std::floor(hi - 0.5)) + 1);
    return x_end > x_begin;
}

Scene::Scene(uint64_t seed, SceneOptions options) : seed_(seed), options_(options) {}

int64_t Scene::block_of(int64_t line) { return floor_div(line, block_lines); }

SceneBlock Scene::block(int64_t index) const
{
    if (options_.realistic)
        return realistic_block(seed_, options_, index);
    Random rng(mix64(seed_ ^ mix64(uint64_t(index))));
    const double scale = double(block_lines) / rgb_frame_lines;
    const double top = double(index) * block_lines;
    SceneBlock b;

    const int stems = stochastic_count(rng, options_.stems_per_frame * scale);
    b.objects.reserve(stems + 2);
    for (int i = 0; i < stems; ++i) {
        const double cx = rng.uniform(0, rgb_pixels), cy = top + rng.uniform(0, block_lines);
        b.objects.push_back(rectangle(Material::Stem, cx, cy, rng.uniform(80, 360),
                                      rng.uniform(8, 20), rng.uniform(0, M_PI)));
    }
    b.first_foreign = b.objects.size();

    const int foreign = stochastic_count(rng, options_.foreign_per_frame * scale);
    for (int i = 0; i < foreign; ++i) {
        const Material m = foreign_materials[rng.below(int(foreign_materials.size()))];
        const double cx = rng.uniform(0, rgb_pixels), cy = top + rng.uniform(0, block_lines);
        SceneObject o = foreign_object(m, rng, cx, cy);
        if (measure_coverage(o))
            b.objects.push_back(o);
    }
    return b;
}

// Lists foreign objects that touch the half-open row range, with their full extent, not cut to the
// range.
std::vector<ObjectExtent> Scene::objects_in(int64_t row_begin, int64_t row_end) const
{
    std::vector<ObjectExtent> out;
    if (row_end <= row_begin)
        return out;
    // An object is filed under the block of its centre, so reach must cover the longest
    // half-length: a string of 600 can extend 300 lines.
    for (int64_t k = block_of(row_begin - reach); k <= block_of(row_end - 1 + reach); ++k) {
        const SceneBlock b = block(k);
        for (std::size_t i = b.first_foreign; i < b.objects.size(); ++i) {
            const SceneObject& o = b.objects[i];
            if (o.row_begin < row_end && o.row_end > row_begin)
                out.push_back(extent_of(o));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const ObjectExtent& a, const ObjectExtent& b) {
        return a.row_begin < b.row_begin;
    });
    return out;
}

bool Scene::foreign_at(int64_t row, int channel) const
{
    const int cell_begin = channel * pixels_per_channel, cell_end = cell_begin + pixels_per_channel;
    for (int64_t k = block_of(row - reach); k <= block_of(row + reach); ++k) {
        const SceneBlock b = block(k);
        for (std::size_t i = b.first_foreign; i < b.objects.size(); ++i) {
            int xb, xe;
            if (b.objects[i].span(row, xb, xe) && xb < cell_end && xe > cell_begin)
                return true;
        }
    }
    return false;
}

// One byte per channel, row after row, set to 1 where a foreign object covers at least one pixel;
// this is the rule of foreign_at too. No rows, or a negative count, gives an empty map.
std::vector<uint8_t> Scene::foreign_map(int64_t row_begin, int rows) const
{
    std::vector<uint8_t> map(std::size_t(std::max(rows, 0)) * valve_channels, 0);
    if (rows <= 0)
        return map;
    const int64_t row_end = row_begin + rows;
    for (int64_t k = block_of(row_begin - reach); k <= block_of(row_end - 1 + reach); ++k) {
        const SceneBlock b = block(k);
        for (std::size_t i = b.first_foreign; i < b.objects.size(); ++i) {
            const SceneObject& o = b.objects[i];
            for (int64_t r = std::max(o.row_begin, row_begin); r < std::min(o.row_end, row_end); ++r) {
                int xb, xe;
                if (!o.span(r, xb, xe))
                    continue;
                uint8_t* row = &map[std::size_t(r - row_begin) * valve_channels];
                // xe is exclusive, so the last covered pixel is xe - 1; using xe would mark one
                // channel too many when a run ends on a channel border.
                for (int c = xb / pixels_per_channel; c <= (xe - 1) / pixels_per_channel; ++c)
                    row[c] = 1;
            }
        }
    }
    return map;
}

void Scene::spans(int64_t line, std::vector<Span>& out) const
{
    std::vector<SceneBlock> blocks;
    for (int64_t k = block_of(line - reach); k <= block_of(line + reach); ++k)
        blocks.push_back(block(k));
    // Pointers are taken once the vector is complete, because its growth moves the blocks.
    std::vector<const SceneBlock*> pointers;
    for (const SceneBlock& b : blocks)
        pointers.push_back(&b);
    append_spans(pointers.data(), pointers.size(), line, out);
}

// The last run that contains the pixel wins, in line with the painting order. A pixel outside the
// belt gives Belt.
Material Scene::material_at(int64_t line, int pixel) const
{
    std::vector<Span> runs;
    spans(line, runs);
    Material m = Material::Belt;
    for (const Span& s : runs)
        if (pixel >= s.x_begin && pixel < s.x_end)
            m = s.material;
    return m;
}

SceneCursor::SceneCursor(std::shared_ptr<const Scene> scene) : scene_(std::move(scene)) {}

const SceneBlock& SceneCursor::cached_block(int64_t index)
{
    ++tick_;
    Entry* oldest = &cache_[0];
    for (Entry& e : cache_) {
        // A last_use of 0 marks an unused entry, whose index could match by chance. Such entries
        // also count as the oldest and are filled first.
        if (e.last_use != 0 && e.index == index) {
            e.last_use = tick_;
            return e.block;
        }
        if (e.last_use < oldest->last_use)
            oldest = &e;
    }
    // Least recently used goes: a line never needs more blocks than the
    // cache holds, so no block of the current line is evicted.
    oldest->index = index;
    oldest->last_use = tick_;
    oldest->block = scene_->block(index);
    return oldest->block;
}

// The result refers to spans_ and is overwritten by the next call. Calls change the cache as well,
// so threads must not share a cursor without locking.
const std::vector<Span>& SceneCursor::spans(int64_t line)
{
    std::array<const SceneBlock*, 8> blocks{};
    std::size_t n = 0;
    const int64_t first = Scene::block_of(line - Scene::reach);
    const int64_t last = Scene::block_of(line + Scene::reach);
    for (int64_t k = first; k <= last && n < blocks.size(); ++k)
        blocks[n++] = &cached_block(k);
    append_spans(blocks.data(), n, line, spans_);
    return spans_;
}

}  // namespace belt
