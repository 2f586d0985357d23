// The classifier's scene mode on frames rendered from the belt scene, as the
// cameras deliver them and the line processing corrects them: the fast masks
// agree with the one-pixel rules, and the marks lie on the scene's foreign
// matter.

#include "belt/render.h"
#include "classify_rules.h"
#include "scene_rules.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// The expected materials are read from the scene the frames are rendered from, so any seed keeps
// the two sides consistent. The counts of marked pixels demanded below, however, depend on this
// seed and on the stretch.
constexpr uint64_t seed = 1;
constexpr int64_t first_line = 10 * 1024;   // a stretch of belt with foreign matter on it

// Sensor rows 10, 20 ... 220, which makes 22 bands. The same list goes to the renderer and to the
// rule, because band j of a frame means rows[j] in both.
std::vector<int> plant_rows()
{
    std::vector<int> rows;
    for (int r = 10; r <= 220; r += 10)
        rows.push_back(r);
    return rows;
}

// The mean of 35 lines of a reference view, as the reference buttons take it.
std::vector<float> reference(belt::SpectralRenderer& renderer, belt::View view)
{
    const size_t n = size_t(renderer.height()) * belt::spectral_columns;
    std::vector<float> sum(n, 0.0f);
    std::vector<uint16_t> line(n);
    // A spectral line spans four belt lines, hence the step of 4. The sums are floats, since 35
    // values of 16 bits can exceed what a uint16_t holds.
    for (int k = 0; k < 35; ++k) {
        renderer.render(4 * k, view, line.data());
        for (size_t i = 0; i < n; ++i)
            sum[i] += line[i];
    }
    for (float& v : sum)
        v /= 35;
    return sum;
}

// Both frames show the same stretch of belt: 256 spectral lines at steps of 4 cover the 1024 rows
// of the colour frame. The members rows and scene are declared first because the constructor body
// needs them ready.
struct Frames {
    std::vector<int> rows = plant_rows();
    std::shared_ptr<const belt::Scene> scene = std::make_shared<belt::Scene>(seed);
    std::vector<float> spectral;   // 256 lines x bands x 1024, reflectance
    std::vector<uint8_t> rgb;      // 1024 x 4096 x 3

    Frames()
    {
        belt::SpectralRenderer renderer(scene, rows);
        const std::vector<float> black = reference(renderer, belt::View::Dark);
        const std::vector<float> white = reference(renderer, belt::View::WhiteTile);
        const size_t n = rows.size() * belt::spectral_columns;
        spectral.resize(frame_lines_in * n);
        std::vector<uint16_t> line(n);
        for (int l = 0; l < frame_lines_in; ++l) {
            renderer.render(first_line + 4 * l, belt::View::Belt, line.data());
            // Flat-field correction per band and column: a value equal to black gives 0, one equal
            // to white about 1. The tiny addend keeps the division defined where white and black
            // are equal.
            for (size_t i = 0; i < n; ++i)
                spectral[l * n + i] = (line[i] - black[i]) / ((white[i] - black[i]) + 1e-8f);
        }
        belt::RgbRenderer colour(scene);
        rgb.resize(belt::rgb_frame_bytes);
        for (int r = 0; r < rgb_rows; ++r)
            colour.render_line(first_line + r, belt::View::Belt, rgb.data() + r * belt::rgb_line_bytes);
    }
    int bands() const { return int(rows.size()); }
    // The reflectances of one spectral pixel, band by band.
    std::vector<float> pixel(int line, int column) const
    {
        std::vector<float> values(rows.size());
        for (int j = 0; j < bands(); ++j)
            values[j] = spectral[(size_t(line) * bands() + j) * samples + column];
        return values;
    }
};

// Rendered on the first call and then shared by the tests. It is handed out const, so one test
// cannot change the input of the next.
const Frames& frames()
{
    static const Frames f;
    return f;
}

// The material on top at every pixel of a belt line.
std::vector<belt::Material> materials_of_line(const belt::Scene& scene, int64_t line)
{
    std::vector<belt::Span> spans;
    scene.spans(line, spans);
    // Pixels that no span covers stay bare belt. The end of a span is exclusive.
    std::vector<belt::Material> out(belt::rgb_pixels, belt::Material::Belt);
    for (const belt::Span& s : spans)   // in painting order: later ones lie on top
        std::fill(out.begin() + s.x_begin, out.begin() + s.x_end, s.material);
    return out;
}

void threshold_rows()
{
    QTest::addColumn<int>("threshold");
    QTest::newRow("lenient") << 1;
    QTest::newRow("plant default") << 8;
    QTest::newRow("strictest on the form") << 16;
    QTest::newRow("beyond every material") << 100;
}

int count_marked(const std::vector<uint8_t>& mask)
{
    return int(std::count_if(mask.begin(), mask.end(), [](uint8_t b) { return b != 0; }));
}

}  // namespace

class TestSceneClassifier : public QObject {
    Q_OBJECT
private slots:
    void spectral_mask_follows_the_pixel_rule_data() { threshold_rows(); }
    void spectral_mask_follows_the_pixel_rule()
    {
        QFETCH(int, threshold);
        const Frames& f = frames();
        // The fill value 7 is neither 0 nor 1, so an element the mask leaves unwritten is counted
        // as wrong whatever the rule expects.
        std::vector<uint8_t> mask(size_t(mask_side) * mask_side, 7);
        SceneSpectralRule(f.rows).mask(f.spectral.data(), threshold, mask.data());
        int wrong = 0, marked_pixels = 0;
        for (int l = 0; l < frame_lines_in; ++l) {
            for (int s = 0; s < samples; ++s) {
                const bool expected = spectrum_is_foreign(f.pixel(l, s).data(), f.rows.data(), f.bands(), threshold);
                marked_pixels += expected;
                // Each line is stretched over its four rows.
                for (int k = 0; k < 4; ++k)
                    wrong += mask[size_t(4 * l + k) * mask_side + s] != (expected ? 1 : 0);
            }
        }
        QCOMPARE(wrong, 0);
        // Agreement alone would also hold if both sides marked nothing, so the usable thresholds
        // must mark a good number of pixels and the extreme one none at all.
        if (threshold <= 16)
            QVERIFY2(marked_pixels > 1000, "the stretch of belt holds foreign matter");
        else
            QCOMPARE(marked_pixels, 0);
    }

    void spectral_marks_lie_on_foreign_matter()
    {
        const Frames& f = frames();
        std::vector<uint8_t> mask(size_t(mask_side) * mask_side);
        SceneSpectralRule(f.rows).mask(f.spectral.data(), 8, mask.data());
        int wrong = 0, foreign = 0;
        for (int l = 0; l < frame_lines_in; ++l) {
            // Spectral line l sees belt line +2 of its four, column s pixel 4s + 2.
            const auto line = materials_of_line(*f.scene, belt::spectral_belt_line(first_line + 4 * l));
            for (int s = 0; s < samples; ++s) {
                const belt::Material m = line[belt::spectral_column_pixel(s)];
                foreign += belt::is_foreign(m);
                // One row of the four is enough here, because the comparison with the pixel rule
                // already checks that they are equal. Both kinds of error count: foreign matter
                // left unmarked and marks on anything else.
                wrong += (mask[size_t(4 * l) * mask_side + s] != 0) != belt::is_foreign(m);
            }
        }
        QVERIFY(foreign > 1000);
        QCOMPARE(wrong, 0);
    }

    void colour_mask_follows_the_pixel_rule_data() { threshold_rows(); }
    void colour_mask_follows_the_pixel_rule()
    {
        QFETCH(int, threshold);
        const Frames& f = frames();
        std::vector<uint8_t> mask(size_t(mask_side) * mask_side, 7);
        SceneColourRule rule;
        rule.mask(f.rgb.data(), threshold, mask.data());
        int wrong = 0;
        for (int r = 0; r < rgb_rows; ++r) {
            for (int c = 0; c < mask_side; ++c) {
                // A mask column stands for four camera pixels and is marked as soon as one of them
                // is foreign. Column 3 covers pixels 12 to 15, which are bytes 36 to 47 of the
                // row.
                bool expected = false;
                for (int k = 0; k < 4; ++k) {
                    const uint8_t* p = f.rgb.data() + size_t(r) * belt::rgb_line_bytes + size_t(4 * c + k) * 3;
                    expected = expected || colour_is_foreign({p[0], p[1], p[2]}, threshold);
                }
                wrong += mask[size_t(r) * mask_side + c] != (expected ? 1 : 0);
            }
        }
        QCOMPARE(wrong, 0);
        if (threshold <= 16)
            QVERIFY2(count_marked(mask) > 2000, qPrintable(QString::number(count_marked(mask))));
        else
            QCOMPARE(count_marked(mask), 0);
    }

    void colour_marks_lie_on_foreign_matter()
    {
        const Frames& f = frames();
        std::vector<uint8_t> mask(size_t(mask_side) * mask_side);
        SceneColourRule rule;
        rule.mask(f.rgb.data(), 8, mask.data());
        int wrong = 0;
        for (int r = 0; r < rgb_rows; ++r) {
            const auto line = materials_of_line(*f.scene, first_line + r);
            for (int c = 0; c < mask_side; ++c) {
                // The scene is reduced in the same way as the mask: one foreign pixel among the
                // four makes the column foreign. The spectral test looks at a single pixel per
                // column instead.
                bool foreign = false;
                for (int k = 0; k < 4; ++k)
                    foreign = foreign || belt::is_foreign(line[4 * c + k]);
                wrong += (mask[size_t(r) * mask_side + c] != 0) != foreign;
            }
        }
        QCOMPARE(wrong, 0);
    }

    // One rule object and one mask buffer serve all three calls. Anything the rule keeps for a
    // threshold has to follow the argument, and marks left over from the call before would spoil
    // the zero count at 100.
    void a_changed_threshold_takes_effect_at_once()
    {
        const Frames& f = frames();
        std::vector<uint8_t> mask(size_t(mask_side) * mask_side);
        SceneColourRule rule;
        rule.mask(f.rgb.data(), 8, mask.data());
        const int at_8 = count_marked(mask);
        rule.mask(f.rgb.data(), 100, mask.data());
        QCOMPARE(count_marked(mask), 0);
        rule.mask(f.rgb.data(), 8, mask.data());
        QCOMPARE(count_marked(mask), at_8);
    }
};

// The tests need no application object or event loop. The moc output is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestSceneClassifier)
#include "test_scene_classifier.moc"
