// Reflectance kernels against exact values and against the formula written
// with OpenCV temporaries; selected-band correction against correcting the
// whole frame and gathering.

#include "pipeline/band_gather.h"
#include "pipeline/reflectance.h"

#include <QtTest>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Calibration inputs for one line plus the denominator derived from them. All four vectors have
// length n, and element i of each belongs to element i of a raw line. The epsilon of 1e-8 keeps
// the denominator away from zero where white equals black.
struct References {
    std::vector<float> black, white, epsilon, denom;
    explicit References(size_t n) : black(n), white(n), epsilon(n, 1e-8f), denom(n) { }
    // Call this after the last change to black or white, because denom is not updated on its own.
    // With a range of 1 the epsilon is lost in float rounding (the step above 1 is about 1.2e-7),
    // so denom is exactly 1; with a range of 0 it is 1e-8.
    void finish()
    {
        make_denominator(white.data(), black.data(), epsilon.data(), black.size(), denom.data());
    }
};

// The formula as the straightforward version writes it: one OpenCV temporary
// per step.
cv::Mat opencv_reflectance(const cv::Mat& raw, const cv::Mat& black, const cv::Mat& white,
                           const cv::Mat& epsilon)
{
    // Each step stores a rounded CV_32F result before the next begins. The grouping matters
    // because the caller compares bits: epsilon is added to the finished range, not to white or
    // black, where it would vanish next to a level in the thousands.
    cv::Mat line, numerator, range, denom, out;
    raw.convertTo(line, CV_32F);
    cv::subtract(line, black, numerator);
    cv::subtract(white, black, range);
    cv::add(range, epsilon, denom);
    cv::divide(numerator, denom, out);
    return out;
}

// References drawn from the awkward corners as well as the usual range.
void random_references(std::mt19937& rng, References& refs)
{
    // Kinds 0 to 6 are the special cases, one draw in ten each. Kinds 7 to 9 leave the two levels
    // as drawn, and since these are independent, white may fall below black there too.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<float> level(0.0f, 4095.0f);
    for (size_t i = 0; i < refs.black.size(); ++i) {
        float b = level(rng);
        float w = level(rng);
        switch (kind(rng)) {
        case 0:
            w = b;
            break;  // dead pixel: white equals black
        case 1:
            b = 0.0f;
            w = 4095.0f;
            break;  // full range
        case 2:
            b = 4095.0f;
            w = 0.0f;
            break;  // references swapped
        case 3:
            b = 0.0f;
            w = 0.0f;
            break;
        case 4:
            w = b + 1.0f;
            break;  // smallest useful range
        case 5:
            b = -1000.5f;
            w = 70000.25f;
            break;  // outside the 12-bit range
        case 6:
            // The range is then tiny but not zero: for b near 2000 it is about 1.2e-4, small
            // enough for the 1e-8 epsilon to change the bits of the denominator.
            w = std::nextafter(b, 1e9f);
            break;  // one ulp apart
        default:
            break;
        }
        refs.black[i] = b;
        refs.white[i] = w;
    }
    refs.finish();
}

std::vector<uint16_t> random_raw(std::mt19937& rng, size_t n, int top)
{
    std::uniform_int_distribution<int> sample(0, top);
    std::vector<uint16_t> raw(n);
    for (auto& s : raw)
        s = static_cast<uint16_t>(sample(rng));
    return raw;
}

// Compares representations, not values: 0.0 and -0.0 count as different, and two NaNs with the
// same bits count as equal. first_difference is written only on a mismatch, so callers set it
// beforehand.
bool same_bits(const float* a, const float* b, size_t n, size_t* first_difference)
{
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0) {
            *first_difference = i;
            return false;
        }
    }
    return true;
}

}  // namespace

class TestReflectance : public QObject {
    Q_OBJECT
private slots:
    void exact_values_data();
    void exact_values();
    void matches_opencv_formula_data();
    void matches_opencv_formula();
    void selected_bands_match_full_correction_and_gather_data();
    void selected_bands_match_full_correction_and_gather();
    void gather_follows_frame_layout();
};

// A relative_tolerance of 0 asks for the exact value; 1e-6 allows for rounding in float. Expected
// values come from (raw - black) / ((white - black) + epsilon) and are not clipped to 0..1.
void TestReflectance::exact_values_data()
{
    QTest::addColumn<int>("raw");
    QTest::addColumn<float>("black");
    QTest::addColumn<float>("white");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("relative_tolerance");

    QTest::newRow("black gives 0") << 100 << 100.0f << 4000.0f << 0.0 << 0.0;
    QTest::newRow("zero black gives 0") << 0 << 0.0f << 1.0f << 0.0 << 0.0;
    QTest::newRow("white gives 1, range 1") << 101 << 100.0f << 101.0f << 1.0 << 0.0;
    QTest::newRow("white gives 1, full range") << 4095 << 0.0f << 4095.0f << 1.0 << 0.0;
    // 12 - 10.75 is 1.25 in both numerator and range, and adding 1e-8 to 1.25 leaves it unchanged
    // in float, so the quotient is exactly 1.
    QTest::newRow("white gives 1, fractional refs") << 12 << 10.75f << 12.0f << 1.0 << 0.0;
    // The range is 0, so only epsilon divides: 10 / 1e-8 is 1e9. Neighbouring floats are 64 apart
    // there, and 1e-6 allows a difference of 1000.
    QTest::newRow("white equals black, above") << 60 << 50.0f << 50.0f << 1e9 << 1e-6;
    QTest::newRow("white equals black, below") << 40 << 50.0f << 50.0f << -1e9 << 1e-6;
    QTest::newRow("white equals black, at black") << 50 << 50.0f << 50.0f << 0.0 << 0.0;
    QTest::newRow("above 1 passes") << 4095 << 100.0f << 1000.0f << 3995.0 / 900.0 << 1e-6;
    QTest::newRow("below 0 passes") << 0 << 100.0f << 1000.0f << -100.0 / 900.0 << 1e-6;
    QTest::newRow("swapped references") << 50 << 100.0f << 0.0f << 0.5 << 1e-6;
    QTest::newRow("beyond 12 bits") << 65535 << 0.0f << 4095.0f << 65535.0 / 4095.0 << 1e-6;
}

void TestReflectance::exact_values()
{
    QFETCH(int, raw);
    QFETCH(float, black);
    QFETCH(float, white);
    QFETCH(double, expected);
    QFETCH(double, relative_tolerance);

    // Long enough for the vector blocks and an odd tail.
    const size_t n = 3 * spectral_samples + 7;
    References refs(n);
    std::fill(refs.black.begin(), refs.black.end(), black);
    std::fill(refs.white.begin(), refs.white.end(), white);
    refs.finish();
    const std::vector<uint16_t> line(n, static_cast<uint16_t>(raw));
    // No row expects -7, so an element the kernel leaves unwritten fails the check.
    std::vector<float> out(n, -7.0f);

    // The kernel receives denom in place of white, so refs.finish() has to come first.
    correct_line(line.data(), refs.black.data(), refs.denom.data(), n, out.data());

    for (size_t i = 0; i < n; ++i) {
        const double got = out[i];
        if (relative_tolerance == 0.0) {
            // QCOMPARE on doubles allows a relative difference of about 1e-12. That is far finer
            // than the spacing of floats, so in effect got must equal expected.
            QCOMPARE(got, expected);
        } else if (std::fabs(got - expected) > relative_tolerance * std::fabs(expected)) {
            QFAIL(qPrintable(QString("element %1: %2, expected %3")
                                 .arg(i)
                                 .arg(got, 0, 'g', 9)
                                 .arg(expected, 0, 'g', 9)));
        }
    }
}

void TestReflectance::matches_opencv_formula_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("top_sample");
    QTest::addColumn<unsigned>("seed");

    QTest::newRow("height 1") << 1 << spectral_samples << 4095 << 1u;
    QTest::newRow("height 32") << 32 << spectral_samples << 4095 << 2u;
    QTest::newRow("height 224, 16-bit samples") << 224 << spectral_samples << 65535 << 3u;
    QTest::newRow("odd length") << 1 << 1021 << 4095 << 4u;
    QTest::newRow("shorter than a block") << 1 << 5 << 4095 << 5u;
}

void TestReflectance::matches_opencv_formula()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, top_sample);
    QFETCH(unsigned, seed);

    // The kernel knows no rows: it gets the whole matrix as a single line of n elements.
    const size_t n = static_cast<size_t>(rows) * columns;
    std::mt19937 rng(seed);
    References refs(n);
    random_references(rng, refs);
    std::vector<uint16_t> raw = random_raw(rng, n, top_sample);
    // Samples sitting exactly on their references.
    for (size_t i = 0; i < n; i += 97)
        raw[i] =
            static_cast<uint16_t>(std::max(0.0f, std::min(65535.0f, std::round(refs.black[i]))));
    // This loop runs second, so where both hit one index, such as 3686 (97 * 38 and 50 + 101 *
    // 36), the sample sits on white. The clamp keeps the cast in range: a white of 70000.25
    // becomes 65535 and a black of -1000.5 becomes 0.
    for (size_t i = 50; i < n; i += 101)
        raw[i] =
            static_cast<uint16_t>(std::max(0.0f, std::min(65535.0f, std::round(refs.white[i]))));

    // These headers wrap the vectors without copying, so the vectors must keep their storage while
    // the matrices are in use.
    const cv::Mat raw_mat(rows, columns, CV_16U, raw.data());
    const cv::Mat black(rows, columns, CV_32F, refs.black.data());
    const cv::Mat white(rows, columns, CV_32F, refs.white.data());
    const cv::Mat epsilon(rows, columns, CV_32F, refs.epsilon.data());
    const cv::Mat expected = opencv_reflectance(raw_mat, black, white, epsilon);
    // The checks below read the result through one pointer as n consecutive floats, which holds
    // only without gaps between rows.
    QVERIFY(expected.isContinuous());

    cv::Mat line;
    raw_mat.convertTo(line, CV_32F);
    // The same formula as one matrix expression. OpenCV evaluates it through its own expression
    // machinery, which may merge steps, so its bits are checked apart from the step-by-step
    // result.
    const cv::Mat expected_expression = (line - black) / ((white - black) + epsilon);

    cv::Mat expected_denom;
    cv::add(white - black, epsilon, expected_denom);

    std::vector<float> out(n);
    correct_line(raw.data(), refs.black.data(), refs.denom.data(), n, out.data());

    size_t at = 0;
    // The denominator is compared first because a wrong one would also spoil the quotients, and
    // this way the message names the earlier step.
    QVERIFY2(same_bits(refs.denom.data(), expected_denom.ptr<float>(), n, &at),
             qPrintable(QString("denominator differs at %1").arg(at)));
    QVERIFY2(same_bits(out.data(), expected.ptr<float>(), n, &at),
             qPrintable(QString("differs at %1: %2 vs %3")
                            .arg(at)
                            .arg(out[at], 0, 'g', 9)
                            .arg(expected.ptr<float>()[at], 0, 'g', 9)));
    QVERIFY2(same_bits(out.data(), expected_expression.ptr<float>(), n, &at),
             qPrintable(QString("differs from the expression at %1").arg(at)));
}

// Positions in valid may repeat, come in any order or fall outside 0..height-1. For height 24 the
// row "out of range" has -1, 24 and 1000 outside, with 23 as the last band inside.
void TestReflectance::selected_bands_match_full_correction_and_gather_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<QVector<int>>("valid");

    QTest::newRow("band 10 twice") << 24 << QVector<int>{10, 10};
    QTest::newRow("empty") << 24 << QVector<int>{};
    QTest::newRow("out of range") << 24 << QVector<int>{-1, 3, 24, 1000, 23};
    QTest::newRow("unordered with repeats") << 24 << QVector<int>{23, 0, 7, 7, 1, 22};
    QTest::newRow("every band") << 12 << QVector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    QTest::newRow("height 1") << 1 << QVector<int>{0, 1, 0};
}

void TestReflectance::selected_bands_match_full_correction_and_gather()
{
    QFETCH(int, height);
    QFETCH(QVector<int>, valid);

    const size_t line_size = static_cast<size_t>(height) * spectral_samples;
    const int count = valid.size();
    const size_t row_count = static_cast<size_t>(spectral_frame_lines) * count;
    std::mt19937 rng(height * 31 + count);
    References refs(line_size);
    random_references(rng, refs);

    std::vector<float> frame(line_size * spectral_frame_lines);
    // One spare row past the end must stay untouched by both paths.
    const float canary = 1234.5f;
    std::vector<float> gathered((row_count + 1) * spectral_samples, canary);
    std::vector<float> selected((row_count + 1) * spectral_samples, canary);

    for (int l = 0; l < spectral_frame_lines; ++l) {
        // A line buffer of exactly one line, so a read outside it is caught
        // by the address sanitizer.
        const std::vector<uint16_t> raw = random_raw(rng, line_size, 4095);
        correct_line(raw.data(), refs.black.data(), refs.denom.data(), line_size,
                     frame.data() + l * line_size);
        correct_selected_bands(raw.data(), height, valid.constData(), count, refs.black.data(),
                               refs.denom.data(),
                               selected.data() + static_cast<size_t>(l) * count * spectral_samples);
    }
    // Gathering reads the whole frame, so it waits until every line has been corrected.
    gather_bands(frame.data(), height, valid.constData(), count, gathered.data());

    size_t at = 0;
    QVERIFY2(same_bits(selected.data(), gathered.data(), selected.size(), &at),
             qPrintable(QString("differs at element %1").arg(at)));

    // The comparison above would also pass if both paths overwrote the spare row with equal
    // values, so it is checked against the canary itself.
    for (size_t s = 0; s < spectral_samples; ++s)
        QCOMPARE(selected[row_count * spectral_samples + s], canary);
    // A position outside the frame keeps its row and is filled with zeros; dropping it would shift
    // the positions after it.
    for (int j = 0; j < count; ++j) {
        if (valid[j] >= 0 && valid[j] < height)
            continue;
        for (int l = 0; l < spectral_frame_lines; ++l) {
            const float* row =
                selected.data() + (static_cast<size_t>(l) * count + j) * spectral_samples;
            QVERIFY(std::all_of(row, row + spectral_samples, [](float v) { return v == 0.0f; }));
        }
    }
}

void TestReflectance::gather_follows_frame_layout()
{
    const int height = 16;
    const QVector<int> valid{10, 10, 3, 15, -2, 16};
    const int count = valid.size();
    // Every element carries its own index, so a misplaced row shows.
    std::vector<float> frame(static_cast<size_t>(height) * spectral_samples * spectral_frame_lines);
    // Float holds whole numbers exactly up to 16777216; in a larger frame neighbouring elements
    // could carry the same value.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<float>(i);
    std::vector<float> out(static_cast<size_t>(spectral_frame_lines) * count * spectral_samples,
                           -1.0f);

    gather_bands(frame.data(), height, valid.constData(), count, out.data());

    for (int l = 0; l < spectral_frame_lines; ++l) {
        for (int j = 0; j < count; ++j) {
            const bool inside = valid[j] >= 0 && valid[j] < height;
            for (int s = 0; s < spectral_samples; s += 341) {
                const float got = out[(static_cast<size_t>(l) * count + j) * spectral_samples + s];
                const float want = inside
                    ? static_cast<float>(
                          (static_cast<size_t>(l) * height + valid[j]) * spectral_samples + s)
                    : 0.0f;
                // Compared with != because QCOMPARE on floats is fuzzy: it takes 200000 and 200001
                // as equal, and would miss a shift by one element.
                if (got != want)
                    QFAIL(qPrintable(QString("line %1 position %2 sample %3: %4, expected %5")
                                         .arg(l)
                                         .arg(j)
                                         .arg(s)
                                         .arg(got)
                                         .arg(want)));
            }
        }
    }
}

QTEST_APPLESS_MAIN(TestReflectance)
#include "test_reflectance.moc"
