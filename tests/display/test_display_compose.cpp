/*
 * Holds the fast display code to exact agreement with two references, Qt's scaling and OpenCV's
 * full-size composition, with no tolerance. The early tests take the stages one by one: count
 * conversion, fitted size, picked source indices and stretched mask. The later ones send whole
 * pictures through fast_shown(), which draws from a DisplayPlan, and compare the outcome pixel by
 * pixel through first_difference(). Pictures and masks come from fixed seeds or simple patterns,
 * so a failing pixel can be reproduced.
 */
#include "display_fixtures.h"
#include "full_size_composition.h"
#include "pipeline/display_compose.h"

#include <QImage>
#include <QTest>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int spec_w = 1024, spec_h = 256, rgb_w = 4096, rgb_h = 1024;

// Runs the fast path in its required order: the picture or the empty grey is written first, and
// the mask is then added onto those bytes in place. An empty Mat selects the grey.
QImage fast_shown(const DisplayPlan& plan, const cv::Mat& picture, const uint8_t* mask)
{
    std::vector<uint8_t> shown(size_t(plan.shown.width) * plan.shown.height * 3);
    if (picture.empty())
        fill_empty(plan, shown.data());
    else
        sample_picture(plan, picture.data, picture.step, shown.data());
    overlay_mask(plan, mask, 1024, shown.data());
    // The row length is given because the rows are packed, whereas QImage by default expects them
    // padded to four bytes: a width of 333 takes 999 bytes, not 1000. The copy() is needed since
    // the image borrows the local vector.
    return QImage(shown.data(), plan.shown.width, plan.shown.height, plan.shown.width * 3, QImage::Format_RGB888)
        .copy();
}

// Names the first differing pixel, so a failure says where and how.
QString first_difference(const QImage& a, const QImage& b)
{
    // Sizes are compared first, as the loop below reads both images at the coordinates of a. Equal
    // images give an empty string, which the callers compare with QString().
    if (a.size() != b.size())
        return QString("sizes %1x%2 and %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QString("pixel %1,%2: %3 and %4").arg(x).arg(y).arg(a.pixel(x, y), 0, 16).arg(b.pixel(x, y), 0, 16);
    return QString();
}

// A picture whose pixels name their own column (or row) in R and G.
QImage index_picture(int w, int h, bool columns)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        // Fetched per row because QImage pads its lines: a width of 2 takes 6 bytes of pixels but
        // 8 bytes of memory.
        uchar* p = image.scanLine(y);
        for (int x = 0; x < w; ++x) {
            // One byte cannot hold an index up to 4095, so it is split over two channels: 4095 is
            // stored as R 255 and G 15, and index_at() puts it back together as 255 + 15 * 256.
            const int v = columns ? x : y;
            p[3 * x] = uchar(v & 0xFF);
            p[3 * x + 1] = uchar(v >> 8);
            p[3 * x + 2] = 0;
        }
    }
    return image;
}

int index_at(const QImage& image, int x, int y)
{
    const QRgb p = image.pixel(x, y);
    return qRed(p) | (qGreen(p) << 8);
}

// The Mat is a view of frame, not a copy, so the vector must outlive it and must not be resized
// meanwhile.
cv::Mat rgb_mat(std::vector<uint8_t>& frame)
{
    return cv::Mat(rgb_h, rgb_w, CV_8UC3, frame.data());
}

}  // namespace

class TestDisplayCompose : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The reference composition on this thread alone: the results are
        // the same, and OpenCV's worker pool is not part of what is tested.
        cv::setNumThreads(1);
    }

    void counts_to_8_bits_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expected");
        QTest::newRow("full scale") << 4095 << 255;
        // 2048 * 255 / 4095 is about 127.53 and rounds up to 128; truncation would give 127.
        QTest::newRow("half scale") << 2048 << 128;
        QTest::newRow("zero") << 0 << 0;
        // 8 * 255 / 4095 is about 0.498 and rounds to 0, while 9 gives about 0.56 and rounds to 1.
        // The pair pins down where the first rounding step lies.
        QTest::newRow("just below a half step") << 8 << 0;
        QTest::newRow("just above a half step") << 9 << 1;
        QTest::newRow("beyond 12 bits saturates") << 4096 << 255;
        // Scales to about 4081, far outside a byte, so this row needs the clamp. The 4096 above
        // scales to 255.06 and would reach 255 by rounding alone.
        QTest::newRow("largest word saturates") << 65535 << 255;
    }
    void counts_to_8_bits()
    {
        QFETCH(int, count);
        QFETCH(int, expected);
        const uint16_t c = uint16_t(count);
        uint8_t out = 0;
        counts_to_8bit(&c, 1, &out);
        QCOMPARE(int(out), expected);
    }

    void counts_to_8_bits_as_the_float_conversion()
    {
        // Every 16-bit word, through the straightforward conversion.
        std::vector<uint16_t> composite(size_t(256) * 1024 * 3);
        // The composite has 786432 values, twelve times 65536, so each possible word occurs twelve
        // times.
        for (size_t i = 0; i < composite.size(); ++i)
            composite[i] = uint16_t(i % 65536);
        const cv::Mat reference = full_size_spec_image(composite.data());
        std::vector<uint8_t> fast(composite.size());
        counts_to_8bit(composite.data(), composite.size(), fast.data());
        QVERIFY(std::equal(fast.begin(), fast.end(), reference.data));
    }

    void fit_as_qt_keeps_the_aspect_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("RGB in the form's label") << QSize(4096, 1024) << QSize(700, 175) << QSize(700, 175);
        QTest::newRow("spectral in the form's label") << QSize(1024, 256) << QSize(700, 175) << QSize(700, 175);
        QTest::newRow("tall label") << QSize(4096, 1024) << QSize(700, 300) << QSize(700, 175);
        QTest::newRow("narrow label") << QSize(4096, 1024) << QSize(300, 175) << QSize(300, 75);
        // The width limits the fit: 333 / 4 is 83.25, cut to 83.
        QTest::newRow("odd label") << QSize(4096, 1024) << QSize(333, 211) << QSize(333, 83);
        QTest::newRow("larger label") << QSize(1024, 256) << QSize(1500, 400) << QSize(1500, 375);
        // 3 / 4 would cut to a height of 0, but a shown picture keeps at least one pixel in each
        // direction.
        QTest::newRow("tiny label") << QSize(4096, 1024) << QSize(3, 1) << QSize(3, 1);
        QTest::newRow("empty label") << QSize(4096, 1024) << QSize(0, 175) << QSize(0, 0);
    }
    void fit_as_qt_keeps_the_aspect()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, box);
        QFETCH(QSize, expected);
        const ShownSize s = fit_keeping_aspect(source.width(), source.height(), box.width(), box.height());
        QCOMPARE(QSize(s.width, s.height), expected);
        // And as Qt itself reduces a picture of that size.
        const QImage scaled = QImage(source, QImage::Format_RGB888).scaled(box, Qt::KeepAspectRatio);
        // For an empty box Qt returns a null image, which counts as 0 x 0 here.
        QCOMPARE(QSize(s.width, s.height), scaled.isNull() ? QSize(0, 0) : scaled.size());
    }

    void sampling_as_qt_fast_scaling_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<bool>("columns");
        for (int source : {4096, 1024, 256}) {
            QTest::addRow("columns of %d", source) << source << true;
            QTest::addRow("rows of %d", source) << source << false;
        }
    }
    void sampling_as_qt_fast_scaling()
    {
        // Every shown size up to past Qt's 2048-pixel fetch chunks, shrinking
        // and enlarging.
        QFETCH(int, source);
        QFETCH(bool, columns);
        // Two pixels across the tested direction are enough, because the index does not change
        // that way, and they keep the scaled images small: 256 columns enlarged to 2600 give only
        // 20 rows.
        const QImage picture = columns ? index_picture(source, 2, true) : index_picture(2, source, false);
        for (int shown = 1; shown <= 2600; ++shown) {
            // The huge second dimension never limits the fit, so the tested direction comes out at
            // exactly the size asked for. The check that follows makes sure of it before the
            // indices are compared.
            const QImage scaled = columns ? picture.scaled(shown, 1 << 20, Qt::KeepAspectRatio)
                                          : picture.scaled(1 << 20, shown, Qt::KeepAspectRatio);
            QCOMPARE(columns ? scaled.width() : scaled.height(), shown);
            const std::vector<int> picked = columns ? fast_scale_columns(source, shown) : fast_scale_rows(source, shown);
            for (int d = 0; d < shown; ++d) {
                // The scaled pixel still names the source column or row that Qt took it from,
                // which must be the index the fast code picked.
                const int qt = columns ? index_at(scaled, d, 0) : index_at(scaled, 0, d);
                if (picked[d] != qt)
                    QFAIL(qPrintable(QString("shown %1, index %2: %3, Qt picks %4").arg(shown).arg(d).arg(picked[d]).arg(qt)));
            }
        }
    }

    void stretch_as_opencv_bilinear_data()
    {
        QTest::addColumn<QSize>("target");
        QTest::newRow("spectral: 1024 x 256") << QSize(spec_w, spec_h);
        QTest::newRow("RGB: 4096 x 1024") << QSize(rgb_w, rgb_h);
    }
    void stretch_as_opencv_bilinear()
    {
        // A plan that shows every pixel exposes the mask value everywhere.
        QFETCH(QSize, target);
        const std::vector<uint8_t> mask = fixture_mask(3);
        // With the shown size equal to the picture size, no pixel is skipped or repeated.
        const DisplayPlan plan =
            make_display_plan(target.width(), target.height(), 1024, 1024, target.width(), target.height());
        QCOMPARE(plan.shown.width, target.width());
        // On black the sum is the mask value itself, so one colour channel can be compared
        // directly with OpenCV's stretched mask.
        cv::Mat black(target.height(), target.width(), CV_8UC3, cv::Scalar(0, 0, 0));
        const QImage fast = fast_shown(plan, black, mask.data());

        cv::Mat saturated;
        // Saturation has to come before the resize. Interpolating between raw 0 and 1 would round
        // back to 0 or 1 and lose the grey levels along the mask's edges.
        cv::Mat(1024, 1024, CV_8UC1, const_cast<uint8_t*>(mask.data())).convertTo(saturated, CV_8UC1, 255);
        cv::Mat stretched;
        cv::resize(saturated, stretched, cv::Size(target.width(), target.height()), 0, 0, cv::INTER_LINEAR);
        int intermediate = 0;
        for (int y = 0; y < target.height(); ++y)
            for (int x = 0; x < target.width(); ++x) {
                const int expected = stretched.at<uint8_t>(y, x);
                intermediate += expected != 0 && expected != 255;
                if (qRed(fast.pixel(x, y)) != expected)
                    QFAIL(qPrintable(QString("pixel %1,%2: %3, OpenCV %4").arg(x).arg(y).arg(qRed(fast.pixel(x, y))).arg(expected)));
            }
        // The fixture really exercises the interpolation, not just 0 and 255.
        QVERIFY(intermediate > 1000);
    }

    void shown_as_the_full_size_composition_data()
    {
        QTest::addColumn<bool>("rgb");
        QTest::addColumn<QSize>("box");
        // The sizes cover both limits of the fit and both directions of scaling. 699 x 175 is
        // limited by width and gives 174 rows, 1023 x 255 is limited by height and gives 1020
        // columns, and 1500 x 400 enlarges the spectral picture while it shrinks the RGB one.
        const QList<QSize> boxes{QSize(700, 175), QSize(699, 175), QSize(700, 300), QSize(333, 211),
                                 QSize(1023, 255), QSize(1500, 400), QSize(64, 16)};
        for (const QSize& box : boxes) {
            QTest::addRow("spectral in %dx%d", box.width(), box.height()) << false << box;
            QTest::addRow("RGB in %dx%d", box.width(), box.height()) << true << box;
        }
        QTest::newRow("RGB at its own size") << true << QSize(rgb_w, rgb_h);
        QTest::newRow("spectral at its own size") << false << QSize(spec_w, spec_h);
    }
    void shown_as_the_full_size_composition()
    {
        QFETCH(bool, rgb);
        QFETCH(QSize, box);
        const std::vector<uint8_t> mask = fixture_mask(11);
        std::vector<uint16_t> composite = fixture_composite(5);
        std::vector<uint8_t> frame = rgb ? fixture_rgb_frame(7) : std::vector<uint8_t>();
        const int w = rgb ? rgb_w : spec_w, h = rgb ? rgb_h : spec_h;

        cv::Mat picture;
        if (rgb) {
            // picture now points into frame, which therefore stays in scope until the comparison
            // is done.
            picture = rgb_mat(frame);
        } else {
            // A newly created Mat is continuous, so the whole composite can be converted in one
            // run without regard to rows.
            picture.create(spec_h, spec_w, CV_8UC3);
            counts_to_8bit(composite.data(), composite.size(), picture.data);
        }
        // In the spectral case the reference converts the counts its own way, so this test covers
        // conversion and composition together. In the RGB case both sides read the same bytes.
        const cv::Mat reference_picture = rgb ? picture : full_size_spec_image(composite.data());
        const QImage reference = full_size_shown(reference_picture, w, h, mask.data(), box);
        const DisplayPlan plan = make_display_plan(w, h, 1024, 1024, box.width(), box.height());
        const QImage fast = fast_shown(plan, picture, mask.data());
        QCOMPARE(first_difference(fast, reference), QString());
    }

    void empty_picture_shows_the_mask_on_grey_data()
    {
        QTest::addColumn<bool>("rgb");
        QTest::newRow("spectral") << false;
        QTest::newRow("RGB") << true;
    }
    void empty_picture_shows_the_mask_on_grey()
    {
        QFETCH(bool, rgb);
        const int w = rgb ? rgb_w : spec_w, h = rgb ? rgb_h : spec_h;
        std::vector<uint8_t> mask(size_t(1024) * 1024, 0);
        // Left half of the mask set.
        for (int r = 0; r < 1024; ++r)
            std::fill_n(mask.begin() + size_t(r) * 1024, 512, uint8_t(1));
        // At 700 columns the edge of the mask, column 512 of 1024, falls at 350. The pixels probed
        // below, 10 and 690, lie far from it, where interpolation has no effect.
        const DisplayPlan plan = make_display_plan(w, h, 1024, 1024, 700, 175);
        const QImage fast = fast_shown(plan, cv::Mat(), mask.data());
        QCOMPARE(first_difference(fast, full_size_shown(cv::Mat(), w, h, mask.data(), QSize(700, 175))), QString());
        // The fixed colours guard against both paths being wrong in the same way: grey plus 255
        // clamps to white, and grey plus 0 stays as it was.
        QCOMPARE(fast.pixel(10, 80), qRgb(255, 255, 255));
        QCOMPARE(fast.pixel(690, 80), qRgb(238, 238, 236));
    }

    void zero_mask_leaves_the_picture_data()
    {
        QTest::addColumn<bool>("rgb");
        QTest::newRow("spectral") << false;
        QTest::newRow("RGB") << true;
    }
    void zero_mask_leaves_the_picture()
    {
        QFETCH(bool, rgb);
        // The frame has the RGB size in both cases; the spectral picture uses just its first
        // 786432 bytes.
        std::vector<uint8_t> frame = fixture_rgb_frame(rgb ? 21 : 22);
        const int w = rgb ? rgb_w : spec_w, h = rgb ? rgb_h : spec_h;
        const cv::Mat picture(h, w, CV_8UC3, frame.data());
        const std::vector<uint8_t> zero(size_t(1024) * 1024, 0);
        const DisplayPlan plan = make_display_plan(w, h, 1024, 1024, 700, 175);
        // The reference is Qt's scaling alone, with no mask step, so an overlay that altered a
        // pixel under a zero mask would show up.
        const QImage plain = QImage(picture.data, w, h, int(picture.step), QImage::Format_RGB888)
                                 .scaled(700, 175, Qt::KeepAspectRatio, Qt::FastTransformation);
        QCOMPARE(first_difference(fast_shown(plan, picture, zero.data()), plain), QString());
    }

    void mask_bytes_1_and_200_look_the_same_data()
    {
        QTest::addColumn<bool>("rgb");
        QTest::newRow("spectral") << false;
        QTest::newRow("RGB") << true;
    }
    void mask_bytes_1_and_200_look_the_same()
    {
        QFETCH(bool, rgb);
        // A flat value of 40 stays far from white, so a white pixel can come only from the mask:
        // it needs at least 215 added.
        std::vector<uint8_t> frame(size_t(1024) * 4096 * 3, 40);
        const int w = rgb ? rgb_w : spec_w, h = rgb ? rgb_h : spec_h;
        const cv::Mat picture(h, w, CV_8UC3, frame.data());
        // Both masks start from the same fixture and so cover the same pixels; they differ only in
        // the byte that marks them.
        std::vector<uint8_t> ones = fixture_mask(2), two_hundreds = ones;
        for (size_t i = 0; i < ones.size(); ++i) {
            ones[i] = ones[i] ? 1 : 0;
            two_hundreds[i] = two_hundreds[i] ? 200 : 0;
        }
        const DisplayPlan plan = make_display_plan(w, h, 1024, 1024, 700, 175);
        const QImage with_ones = fast_shown(plan, picture, ones.data());
        QCOMPARE(first_difference(with_ones, fast_shown(plan, picture, two_hundreds.data())), QString());
        // Both are the full overlay: white where the mask is set.
        int white = 0;
        for (int y = 0; y < with_ones.height(); ++y)
            for (int x = 0; x < with_ones.width(); ++x)
                white += with_ones.pixel(x, y) == qRgb(255, 255, 255);
        // Without this, the comparison above would also pass if no overlay had been drawn in
        // either image.
        QVERIFY(white > 1000);
    }
};

QTEST_MAIN(TestDisplayCompose)
#include "test_display_compose.moc"
