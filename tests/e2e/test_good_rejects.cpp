// Good material rejected, material by material, on the realistic belt:
// one fired cell's pixels against the scene's own material_at, and the
// totals against the cell counts (16 pixels a cell).

#include "belt_score.h"
#include "good_rejects.h"

#include <QtTest>

#include <map>

namespace {

constexpr int64_t first_row = 30 * 1024;

}  // namespace

class TestGoodRejects : public QObject {
    Q_OBJECT
private slots:
    void one_cell_fired_counts_its_pixels_by_material()
    {
        belt::SceneOptions options;
        options.realistic = true;
        const belt::Scene scene(3, options);
        const std::vector<uint8_t> foreign = scene.foreign_map(first_row, 1024);
        // a good cell of two materials (a stem's edge on the belt)
        int row = 500, channel = -1;
        for (int c = 0; c < 256 && channel < 0; ++c) {
            if (foreign[size_t(row) * 256 + size_t(c)] || foreign[size_t(row + 1) * 256 + size_t(c)])
                continue;
            const belt::Material left = scene.material_at(first_row + row, c * 16);
            if (scene.material_at(first_row + row, c * 16 + 15) != left)
                channel = c;
        }
        QVERIFY(channel >= 0);
        std::vector<uint8_t> bits(32768, 0);
        bits[size_t(row) * 32 + size_t(channel) / 8] |= uint8_t(1u << (channel % 8));
        bits[size_t(row + 1) * 32 + size_t(channel) / 8] |= uint8_t(1u << (channel % 8));   // and the one below
        GoodRejects r{};
        count_good_rejects(scene, first_row, bits.data(), foreign.data(), r);

        std::map<int, int64_t> expected;   // material -> fired pixels
        int fired_cells = 0;
        for (int rr : {row, row + 1}) {
            if (foreign[size_t(rr) * 256 + size_t(channel)])
                continue;
            ++fired_cells;
            for (int x = channel * 16; x < channel * 16 + 16; ++x)
                ++expected[static_cast<int>(scene.material_at(first_row + rr, x))];
        }
        std::map<int, int64_t> counted;
        int64_t fired = 0, pixels = 0;
        for (int k = 0; k < int(r.size()); ++k) {
            if (r[size_t(k)].fired)
                counted[k / 4] += r[size_t(k)].fired;
            fired += r[size_t(k)].fired;
            pixels += r[size_t(k)].pixels;
        }
        QCOMPARE(counted, expected);
        QVERIFY(expected.size() >= 2);
        QCOMPARE(fired, 16 * int64_t(fired_cells));
        int64_t good_cells = 0;
        for (uint8_t f : foreign)
            good_cells += f == 0;
        QCOMPARE(pixels, 16 * good_cells);
        // the realistic belt's stems come in several moistures, each counted apart
        int stem_levels = 0;
        for (int level = 0; level < 4; ++level)
            stem_levels += r[size_t(static_cast<int>(belt::Material::Stem) * 4 + level)].pixels > 0;
        QVERIFY(stem_levels >= 2);
        const std::string text = good_rejects_text(r);
        QVERIFY2(text.find("stem moisture ") != std::string::npos && text.find("belt ") != std::string::npos,
                 text.c_str());
    }
};

QTEST_GUILESS_MAIN(TestGoodRejects)
#include "test_good_rejects.moc"
