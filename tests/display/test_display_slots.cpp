// The four display slots of the Widget on the simulated plant, fed through
// the hand-off objects as the capture threads and the exchange feed them.
#include "app_fixture.h"
#include "display_fixtures.h"
#include "full_size_composition.h"

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"

#include <QLabel>
#include <QTest>
#include <opencv2/core.hpp>
#include <cstring>

namespace {

// Frame slots and the composite as the cameras would own them. Made before
// the Widget, whose exchange thread reads the two globals, and gone after it.
struct HandOff {
    // The members are built before this body runs, so the globals only ever point at finished
    // objects.
    HandOff() : spectral(16, {0}, spectral_frame_slots), rgb(rgb_frame_bytes, rgb_frame_slots)
    {
        spectral_frames = &spectral;
        rgb_frames = &rgb;
    }
    ~HandOff()
    {
        // The globals are cleared before the members go. Each test declares its HandOff ahead of
        // the AppFixture, so the fixture is destroyed first and these pointers stay valid until
        // then.
        spectral_frames = nullptr;
        rgb_frames = nullptr;
    }
    void publish_composite(const std::vector<uint16_t>& counts)
    {
        // Copies composite_bytes whatever the vector's length, so counts must hold at least that
        // much. The copy comes before publish(), which hands over the filled back buffer.
        std::memcpy(spectral.composite().back(), counts.data(), composite_bytes);
        spectral.composite().publish();
    }
    PublishedFrame publish_rgb(const std::vector<uint8_t>& frame)
    {
        // Reads rgb_frame_bytes from the vector, which must be a full frame. fill_buffer() has to
        // come first: it gives the slot that publish() then queues.
        std::memcpy(rgb.fill_buffer(), frame.data(), rgb_frame_bytes);
        return rgb.publish();
    }

    SpectralFrames spectral;
    FrameRing rgb;
};

void publish_mask(LatestBuffer& masks, const std::vector<uint8_t>& mask)
{
    // The vector's own size sets the length copied. A mask shorter than the buffer would leave the
    // buffer's old bytes behind it.
    std::memcpy(masks.back(), mask.data(), mask.size());
    masks.publish();
}

// The label's picture as it is kept (no conversion: Qt converts large
// images on pooled threads).
QImage shown(QLabel* label)
{
    // A label that was never drawn on gives a null image here.
    return label->pixmap(Qt::ReturnByValue).toImage();
}

bool same_pixels(const QImage& a, const QImage& b)
{
    // Checked first so that pixel() is never asked for a point outside b. Pixels are compared as
    // colours, so the two images may differ in storage format.
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return false;
    return true;
}

const std::vector<uint8_t> zero_mask(size_t(1024) * 1024, 0);

}  // namespace

// The tests call the Widget's slots directly, with nullptr as the argument, because the data comes
// through the hand-off objects. A frame slot takes in the picture, and the mask slot after it
// draws the label.
class TestDisplaySlots : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The reference composition on this thread alone: the results are
        // the same, and OpenCV's worker pool is not part of what is tested.
        cv::setNumThreads(1);
    }

    void rgb_picture_fills_the_label_keeping_its_shape()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        // The expected picture depends on this size. A 4096 by 1024 frame is 4:1 and so is 700 by
        // 175, so the whole label is covered without bars.
        QCOMPARE(w.ui->lab_show_rgb->size(), QSize(700, 175));
        const std::vector<uint8_t> frame = fixture_rgb_frame(1), mask = fixture_mask(2);
        frames.publish_rgb(frame);
        w.get_rgb_data(nullptr);
        publish_mask(w.send_thread->mask_display_rgb(), mask);
        w.get_mask_rgb(nullptr);
        const QImage picture = shown(w.ui->lab_show_rgb);
        QCOMPARE(picture.size(), QSize(700, 175));
        // cv::Mat wants a non-const pointer but only wraps the memory here, so frame must outlive
        // it.
        const cv::Mat full(1024, 4096, CV_8UC3, const_cast<uint8_t*>(frame.data()));
        QVERIFY(same_pixels(picture, full_size_shown(full, 4096, 1024, mask.data(), QSize(700, 175))));
    }

    void spectral_composite_in_8_bits()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        std::vector<uint16_t> counts = fixture_composite(3);
        // Pixel 0: R 4095, G 2048, B 0.
        counts[0] = 4095, counts[1] = 2048, counts[2] = 0;
        frames.publish_composite(counts);
        w.get_data(nullptr);
        QCOMPARE(w.spec_image.rows, 256);
        QCOMPARE(w.spec_image.cols, 1024);
        QCOMPARE(w.spec_image.type(), CV_8UC3);
        // The channels stay in R, G, B order. 2048 becomes 128 whether it is divided by 16 or
        // scaled by 255/4095 (127.53, rounded), so this pixel alone does not tell the two apart.
        QCOMPARE(w.spec_image.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 128, 0));
        const cv::Mat reference = full_size_spec_image(counts.data());
        // A straight run over 256 * 1024 * 3 = 786432 bytes. The size and type checks above keep
        // it inside spec_image, whose rows must follow each other without padding.
        QVERIFY(std::equal(reference.datastart, reference.dataend, w.spec_image.data));
        // The composite is the spectral frames' own: the image has storage of its own.
        QVERIFY(w.spec_image.data != frames.spectral.composite().take_latest());
    }

    void spectral_picture_as_the_full_size_composition()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        const std::vector<uint16_t> counts = fixture_composite(4);
        const std::vector<uint8_t> mask = fixture_mask(5);
        frames.publish_composite(counts);
        w.get_data(nullptr);
        publish_mask(w.send_thread->mask_display(), mask);
        w.get_mask(nullptr);
        const QImage picture = shown(w.ui->lab_show_img);
        QCOMPARE(picture.size(), QSize(700, 175));
        QVERIFY(same_pixels(picture, full_size_shown(full_size_spec_image(counts.data()), 1024, 256, mask.data(), QSize(700, 175))));
    }

    void zero_mask_shows_the_composite()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        // One value everywhere, so scaling to the label cannot change it: 2048 of 4095 is 128 in 8
        // bits at each point.
        frames.publish_composite(std::vector<uint16_t>(size_t(256) * 1024 * 3, 2048));
        w.get_data(nullptr);
        publish_mask(w.send_thread->mask_display(), zero_mask);
        w.get_mask(nullptr);
        const QImage picture = shown(w.ui->lab_show_img);
        QCOMPARE(picture.size(), QSize(700, 175));
        // Every seventh pixel both ways gives 25 rows of 100 samples, enough for an even picture.
        for (int y = 0; y < picture.height(); y += 7)
            for (int x = 0; x < picture.width(); x += 7)
                QCOMPARE(picture.pixel(x, y), qRgb(128, 128, 128));
    }

    void mask_before_any_frame_shows_on_grey()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        std::vector<uint8_t> mask(size_t(1024) * 1024, 0);
        // Marks the left half of each row, columns 0 to 511, and leaves the right half zero.
        for (int r = 0; r < 1024; ++r)
            std::fill_n(mask.begin() + size_t(r) * 1024, 512, uint8_t(9));
        publish_mask(w.send_thread->mask_display(), mask);
        publish_mask(w.send_thread->mask_display_rgb(), mask);
        w.get_mask(nullptr);
        w.get_mask_rgb(nullptr);
        // Drawing on grey does not create a spectral image as a side effect.
        QVERIFY(w.spec_image.empty());
        for (QLabel* label : {w.ui->lab_show_img, w.ui->lab_show_rgb}) {
            const QImage picture = shown(label);
            QCOMPARE(picture.size(), QSize(700, 175));
            // Label x 100 falls on mask column 146 (100 * 1024 / 700), inside the marked half, and
            // x 600 on column 877, outside it. Marked pixels are white and the rest keep the
            // background grey.
            QCOMPARE(picture.pixel(100, 90), qRgb(255, 255, 255));
            QCOMPARE(picture.pixel(600, 90), qRgb(238, 238, 236));
        }
        // The empty cv::Mat stands for "no frame yet" in the reference composition.
        QVERIFY(same_pixels(shown(w.ui->lab_show_rgb), full_size_shown(cv::Mat(), 4096, 1024, mask.data(), QSize(700, 175))));
    }

    void no_mask_draws_nothing()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        // Nothing was published to either mask buffer, so both slots must leave the labels without
        // a pixmap.
        w.get_mask(nullptr);
        w.get_mask_rgb(nullptr);
        QVERIFY(w.ui->lab_show_img->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(w.ui->lab_show_rgb->pixmap(Qt::ReturnByValue).isNull());
    }

    void rgb_frame_is_held_only_while_it_is_copied()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        const std::vector<uint8_t> a = fixture_rgb_frame(6);
        frames.publish_rgb(a);
        w.get_rgb_data(nullptr);
        // Taking in a frame leaves rgb_image empty, and it is still so after drawing, as the last
        // check shows.
        QVERIFY(w.rgb_image.empty());
        // The exchange takes the frame and gives its slot back before the
        // mask reaches the display; the camera then refills every slot.
        PublishedFrame taken;
        QVERIFY(frames.rgb.take(taken));
        frames.rgb.release(taken);
        // An even 0x55 in all channels: a picture drawn from a reused slot would come out as plain
        // grey 85.
        const std::vector<uint8_t> b(rgb_frame_bytes, 0x55);
        for (int i = 0; i < rgb_frame_slots; ++i) {
            QVERIFY(frames.rgb.take(taken) == false);  // nothing else queued
            frames.publish_rgb(b);
            QVERIFY(frames.rgb.take(taken));
            frames.rgb.release(taken);
        }
        QCOMPARE(frames.rgb.dropped_count(), uint64_t(0));
        // Every slot now holds b; still the picture is frame a, whole.
        for (int i = 0; i < rgb_frame_slots - 1; ++i)
            frames.publish_rgb(b);
        // These frames stay queued, one fewer than the ring has slots, so none has to push out an
        // older one.
        QCOMPARE(frames.rgb.dropped_count(), uint64_t(0));
        publish_mask(w.send_thread->mask_display_rgb(), zero_mask);
        w.get_mask_rgb(nullptr);
        const cv::Mat full(1024, 4096, CV_8UC3, const_cast<uint8_t*>(a.data()));
        QVERIFY(same_pixels(shown(w.ui->lab_show_rgb), full_size_shown(full, 4096, 1024, zero_mask.data(), QSize(700, 175))));
        QVERIFY(w.rgb_image.empty());
    }

    void newest_rgb_frame_is_shown()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        // Two even frames with distant values, so a single pixel tells which one was drawn.
        const std::vector<uint8_t> older(rgb_frame_bytes, 10), newer(rgb_frame_bytes, 90);
        frames.publish_rgb(older);
        w.get_rgb_data(nullptr);
        frames.publish_rgb(newer);
        // Taken in with no mask between the two frames, so the second must replace the first
        // before anything is drawn.
        w.get_rgb_data(nullptr);
        publish_mask(w.send_thread->mask_display_rgb(), zero_mask);
        w.get_mask_rgb(nullptr);
        QCOMPARE(shown(w.ui->lab_show_rgb).pixel(350, 80), qRgb(90, 90, 90));
    }

    void resized_label_is_filled_again()
    {
        HandOff frames;
        AppFixture app;
        Widget& w = app.make();
        const std::vector<uint8_t> frame = fixture_rgb_frame(8);
        frames.publish_rgb(frame);
        w.get_rgb_data(nullptr);
        // Resized between the frame slot and the mask slot, so a picture size fixed when the frame
        // arrived would fail. 333 by 211 is also far from 4:1, where the first test's label
        // matches the frame exactly.
        w.ui->lab_show_rgb->resize(333, 211);
        publish_mask(w.send_thread->mask_display_rgb(), zero_mask);
        w.get_mask_rgb(nullptr);
        const cv::Mat full(1024, 4096, CV_8UC3, const_cast<uint8_t*>(frame.data()));
        QVERIFY(same_pixels(shown(w.ui->lab_show_rgb), full_size_shown(full, 4096, 1024, zero_mask.data(), QSize(333, 211))));
    }
};

// Widgets and pixmaps need a QApplication, which this main creates.
QTEST_MAIN(TestDisplaySlots)
#include "test_display_slots.moc"
