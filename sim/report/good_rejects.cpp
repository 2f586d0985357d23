#include "good_rejects.h"

#include "belt_score.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int moisture_levels = 4;
constexpr int map_rows = belt::rgb_frame_lines;

bool by_moisture(belt::Material m) { return m == belt::Material::Stem || m == belt::Material::Leaf; }

// Good materials in order, stems and leaf by moisture, the rest with their
// variants summed: (name, level or -1, counts).
struct Entry {
    std::string name;
    int level;
    PixelsRejected counts;
};

std::vector<Entry> entries(const GoodRejects& r)
{
    std::vector<Entry> out;
    for (int m = 0; m < belt::material_count; ++m) {
        const auto material = belt::Material(m);
        if (belt::is_foreign(material))
            continue;
        PixelsRejected sum;
        for (int level = 0; level < moisture_levels; ++level) {
            const PixelsRejected& p = r[size_t(m * moisture_levels + level)];
            if (by_moisture(material) && p.pixels)
                out.push_back({belt::material_name(material), level, p});
            sum.fired += p.fired;
            sum.pixels += p.pixels;
        }
        if (!by_moisture(material) && sum.pixels)
            out.push_back({belt::material_name(material), -1, sum});
    }
    return out;
}

double share(const PixelsRejected& p) { return double(p.fired) / double(p.pixels); }

}  // namespace

void count_good_rejects(const belt::Scene& scene, int64_t first_row, const uint8_t* bits, const uint8_t* foreign,
                        GoodRejects& out)
{
    // The scene outlives the call; the cursor only borrows it for its block cache.
    belt::SceneCursor cursor(std::shared_ptr<const belt::Scene>(&scene, [](const belt::Scene*) {}));
    std::vector<uint8_t> key(belt::rgb_pixels);
    for (int r = 0; r < map_rows; ++r) {
        std::fill(key.begin(), key.end(), uint8_t(0));
        for (const belt::Span& s : cursor.spans(first_row + r))
            std::fill(key.begin() + s.x_begin, key.begin() + s.x_end,
                      uint8_t(static_cast<int>(s.material) * moisture_levels + (s.variant & 3)));
        for (int c = 0; c < belt::valve_channels; ++c) {
            if (foreign[size_t(r) * belt::valve_channels + size_t(c)])
                continue;
            const bool fired = valve_bit(bits, r, c);
            for (int x = c * belt::pixels_per_channel; x < (c + 1) * belt::pixels_per_channel; ++x) {
                PixelsRejected& p = out[key[size_t(x)]];
                ++p.pixels;
                p.fired += fired;
            }
        }
    }
}

std::string good_rejects_text(const GoodRejects& r)
{
    std::string out;
    for (const Entry& e : entries(r)) {
        char text[96];
        std::snprintf(text, sizeof text, "%s%s %.3f %%", e.name.c_str(),
                      e.level < 0 ? "" : (" moisture " + std::to_string(e.level)).c_str(), 100 * share(e.counts));
        out += (out.empty() ? "" : ", ") + std::string(text);
    }
    return out;
}

std::string good_rejects_values(const GoodRejects& r)
{
    std::string out;
    for (const Entry& e : entries(r)) {
        std::string name = e.name;
        for (char& c : name)
            c = c == ' ' ? '_' : c;
        if (e.level >= 0)
            name += "_" + std::to_string(e.level);
        char line[96];
        std::snprintf(line, sizeof line, "good_rejected_%s %.9g\n", name.c_str(), share(e.counts));
        out += line;
    }
    return out;
}
