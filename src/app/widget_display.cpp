// The live pictures: the newest frames with the classifier's masks over them.
// Only the pixels the labels show are composed (display_compose.h), so the
// GUI thread, which also hands every valve map on, stays free.
#include "widget.h"

#include "ui_widget.h"

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"

#include <QPixmap>

namespace {

constexpr int rgb_columns = 4096;
constexpr int rgb_rows = 1024;

}  // namespace

const DisplayPlan& Widget::plan_for(DisplayPlan& plan, QLabel* label, int picture_w, int picture_h)
{
    if (plan.box_w != label->width() || plan.box_h != label->height())
        plan = make_display_plan(picture_w, picture_h, mask_columns, mask_rows, label->width(), label->height());
    return plan;
}

void Widget::show_picture(QLabel* label, const DisplayPlan& plan)
{
    if (plan.shown.empty()) {
        label->setPixmap(QPixmap());
    } else {
        const QImage picture(picture_pixels.data(), plan.shown.width, plan.shown.height, plan.shown.width * 3,
                             QImage::Format_RGB888);
        label->setPixmap(QPixmap::fromImage(picture));
    }
    label->show();
}

void Widget::get_data(uint8_t*)
{
    const uint8_t* composite = spectral_frames ? spectral_frames->composite().take_latest() : nullptr;
    if (!composite)
        return;
    spec_image.create(frame_lines, line_samples, CV_8UC3);
    counts_to_8bit(reinterpret_cast<const uint16_t*>(composite), size_t(frame_lines) * line_samples * 3,
                   spec_image.data);
}

void Widget::sample_newest_rgb()
{
    PublishedFrame frame;
    if (!rgb_frames || !rgb_frames->pin_newest(frame))
        return;
    const DisplayPlan& plan = plan_for(rgb_plan, ui->lab_show_rgb, rgb_columns, rgb_rows);
    rgb_image = cv::Mat(rgb_rows, rgb_columns, CV_8UC3, const_cast<uint8_t*>(frame.data));
    rgb_shown.resize(size_t(plan.shown.width) * plan.shown.height * 3);
    sample_picture(plan, rgb_image.data, rgb_image.step, rgb_shown.data());
    rgb_sampled = plan.shown;
    rgb_image.release();
    rgb_frames->unpin(frame);
}

void Widget::get_rgb_data(uint8_t*)
{
    // The frame is still queued for the exchange now; by the time its mask
    // arrives the exchange has usually given its slot back.
    sample_newest_rgb();
}

void Widget::get_mask(char*)
{
    const uint8_t* mask = send_thread ? send_thread->mask_display().take_latest() : nullptr;
    if (!mask)
        return;
    const DisplayPlan& plan = plan_for(spec_plan, ui->lab_show_img, line_samples, frame_lines);
    picture_pixels.resize(size_t(plan.shown.width) * plan.shown.height * 3);
    if (spec_image.empty())
        fill_empty(plan, picture_pixels.data());
    else
        sample_picture(plan, spec_image.data, spec_image.step, picture_pixels.data());
    overlay_mask(plan, mask, mask_columns, picture_pixels.data());
    show_picture(ui->lab_show_img, plan);
}

void Widget::get_mask_rgb(char*)
{
    const uint8_t* mask = send_thread ? send_thread->mask_display_rgb().take_latest() : nullptr;
    if (!mask)
        return;
    const DisplayPlan& plan = plan_for(rgb_plan, ui->lab_show_rgb, rgb_columns, rgb_rows);
    if (rgb_sampled != plan.shown)
        sample_newest_rgb();  // the label changed size since the frame came
    picture_pixels.resize(size_t(plan.shown.width) * plan.shown.height * 3);
    if (rgb_sampled == plan.shown)
        std::copy(rgb_shown.begin(), rgb_shown.end(), picture_pixels.begin());
    else
        fill_empty(plan, picture_pixels.data());
    overlay_mask(plan, mask, mask_columns, picture_pixels.data());
    show_picture(ui->lab_show_rgb, plan);
}
