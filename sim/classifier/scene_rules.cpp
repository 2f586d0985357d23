/*
 * Decides whether a pixel is foreign by comparing its squared distances to a fixed list of
 * materials. The two single-pixel functions ask the belt code for the nearest material and then
 * check the margin to the good ones. The two classes do the same work for whole frames from
 * prepared data: reflectances computed once in the constructor, or a colour table that depends on
 * the threshold. Since SceneColourRule::mask may rebuild that table, one object must not be used
 * by two threads at once.
 */
#include "scene_rules.h"

#include "classify_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

// The scene's candidates, as nearest_colour and nearest_spectrum see them:
// the good ones first.
constexpr int good_count = 2;
// Indexes below good_count count as good, the rest as foreign, so a new good material goes in
// front and good_count grows with it. SceneSpectralRule::mask also names the two good rows
// directly and must change too.
constexpr std::array<belt::Material, 7> candidates = {
    belt::Material::Belt,  belt::Material::Stem,    belt::Material::PlasticFilm, belt::Material::Paper,
    belt::Material::String, belt::Material::Feather, belt::Material::Foam};

// Without the clamp a negative threshold would be squared into a real margin, -5 acting like 5;
// now it means no margin.
int clamp_threshold(int threshold) { return std::max(threshold, 0); }

// Squared margin per band of the mean-square distance.
double spectral_margin_squared(int threshold)
{
    // Threshold 10 gives a margin of 0.05, squared 0.0025.
    const double margin = clamp_threshold(threshold) * spectral_margin_per_step;
    return margin * margin;
}

int colour_margin_squared(int threshold)
{
    // Threshold 10 gives 40, squared 1600; distances stay squared throughout, so no square root is
    // needed.
    const int margin = clamp_threshold(threshold) * colour_margin_per_step;
    return margin * margin;
}

int colour_distance_squared(belt::Rgb a, belt::Rgb b)
{
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

}  // namespace

bool spectrum_is_foreign(const float* reflectances, const int* sensor_rows, int count, int threshold)
{
    // The count test comes first: it also keeps the division at the end from dividing by zero.
    if (count <= 0 || !belt::is_foreign(belt::nearest_spectrum(reflectances, sensor_rows, count)))
        return false;
    double good = std::numeric_limits<double>::max();
    for (int m = 0; m < good_count; ++m) {
        double d = 0;
        for (int i = 0; i < count; ++i) {
            const double e = reflectances[i] - belt::reflectance(candidates[m], sensor_rows[i]);
            d += e * e;
        }
        good = std::min(good, d);
    }
    // Dividing by the band count makes this a mean, so a threshold means the same for few bands as
    // for many.
    return good / count >= spectral_margin_squared(threshold);
}

bool colour_is_foreign(belt::Rgb colour, int threshold)
{
    if (!belt::is_foreign(belt::nearest_colour(colour)))
        return false;
    int good = std::numeric_limits<int>::max();
    for (int m = 0; m < good_count; ++m)
        good = std::min(good, colour_distance_squared(colour, belt::material_colour(candidates[m])));
    return good >= colour_margin_squared(threshold);
}

SceneSpectralRule::SceneSpectralRule(std::vector<int> sensor_rows) : rows_(std::move(sensor_rows))
{
    // Candidate m's value for band j sits at m * bands + j, the index mask() reads: with 10 bands,
    // candidate 2 and band 3 are at 23.
    spectra_.resize(candidates.size() * rows_.size());
    for (size_t m = 0; m < candidates.size(); ++m)
        for (size_t j = 0; j < rows_.size(); ++j)
            spectra_[m * rows_.size() + j] = float(belt::reflectance(candidates[m], rows_[j]));
}

void SceneSpectralRule::mask(const float* frame, int threshold, uint8_t* mask) const
{
    const int v = bands();
    // With no bands there is nothing to compare, so nothing is marked, as in spectrum_is_foreign.
    if (v <= 0) {
        std::memset(mask, 0, size_t(mask_side) * mask_side);
        return;
    }
    constexpr int n = int(candidates.size());
    // The margin is scaled up once instead of dividing every sum: threshold 10 with 10 bands gives
    // 0.025, compared with the plain sum.
    const float limit = float(spectral_margin_squared(threshold) * v);
    // Squared distances of one line's samples to every candidate, band by
    // band over contiguous samples, so the compiler can vectorise.
    alignas(64) static thread_local float distance[n][samples];
    for (int line = 0; line < frame_lines_in; ++line) {
        const float* x = frame + size_t(line) * v * samples;
        // The buffer outlives the line and the call, so the previous sums must be cleared before
        // adding new ones.
        for (int m = 0; m < n; ++m)
            std::fill(distance[m], distance[m] + samples, 0.0f);
        for (int j = 0; j < v; ++j) {
            const float* band = x + size_t(j) * samples;
            for (int m = 0; m < n; ++m) {
                const float r = spectra_[size_t(m) * v + j];
                float* d = distance[m];
                for (int s = 0; s < samples; ++s) {
                    const float e = band[s] - r;
                    d[s] += e * e;
                }
            }
        }
        uint8_t* row = mask + size_t(line) * 4 * samples;
        for (int s = 0; s < samples; ++s) {
            const float good = std::min(distance[0][s], distance[1][s]);
            float foreign = distance[good_count][s];
            for (int m = good_count + 1; m < n; ++m)
                foreign = std::min(foreign, distance[m][s]);
            // A tie goes to the good material, as the nearest search takes
            // the first candidate.
            row[s] = foreign < good && good >= limit ? 1 : 0;
        }
        for (int copy = 1; copy < 4; ++copy)
            std::memcpy(row + copy * samples, row, samples);
    }
}

void SceneColourRule::build_table(int threshold)
{
    // One entry per colour, indexed by red, green and blue from the high byte down: colour (1, 2,
    // 3) is at 65536 + 512 + 3 = 66051.
    table_.resize(size_t(1) << 24);
    const int limit = colour_margin_squared(threshold);
    constexpr int n = int(candidates.size());
    std::array<belt::Rgb, n> colours;
    for (int m = 0; m < n; ++m)
        colours[m] = belt::material_colour(candidates[m]);
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            // The red and green parts do not change in the blue loop, so they are summed once per
            // 256 colours.
            std::array<int, n> partial;
            for (int m = 0; m < n; ++m)
                partial[m] = (r - colours[m].r) * (r - colours[m].r) + (g - colours[m].g) * (g - colours[m].g);
            uint8_t* out = &table_[(size_t(r) << 16) | (size_t(g) << 8)];
            for (int b = 0; b < 256; ++b) {
                int good = std::numeric_limits<int>::max(), foreign = std::numeric_limits<int>::max();
                for (int m = 0; m < n; ++m) {
                    const int d = partial[m] + (b - colours[m].b) * (b - colours[m].b);
                    int& best = m < good_count ? good : foreign;
                    best = std::min(best, d);
                }
                // Strictly less, so a colour equally far from a good and a foreign material stays
                // unmarked.
                out[b] = foreign < good && good >= limit ? 1 : 0;
            }
        }
    }
    table_threshold_ = threshold;
}

void SceneColourRule::mask(const uint8_t* frame, int threshold, uint8_t* mask)
{
    if (threshold != table_threshold_)
        build_table(threshold);
    const uint8_t* table = table_.data();
    auto marked = [table](const uint8_t* p) {
        return table[(size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2]];
    };
    for (int r = 0; r < rgb_rows; ++r) {
        const uint8_t* row = frame + size_t(r) * rgb_columns * 3;
        uint8_t* out = mask + size_t(r) * mask_side;
        for (int c = 0; c < mask_side; ++c) {
            // Four pixels of three bytes make 12: mask column 5 looks at pixels 20 to 23, bytes 60
            // to 71 of the row.
            const uint8_t* p = row + size_t(c) * 12;
            out[c] = marked(p) | marked(p + 3) | marked(p + 6) | marked(p + 9);
        }
    }
}
