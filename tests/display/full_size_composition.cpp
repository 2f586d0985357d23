/*
 * Builds the reference image at full size, keeping each step a plain library call so that the
 * result is easy to trust as a yardstick for the fast path.
 */
#include "full_size_composition.h"

#include <opencv2/imgproc.hpp>
#include <vector>

cv::Mat full_size_spec_image(const uint16_t* composite)
{
    cv::Mat raw(256, 1024, CV_16UC3, const_cast<uint16_t*>(composite));
    cv::Mat values;
    raw.convertTo(values, CV_32FC3);
    values /= 4095.0f;
    values *= 255.0f;
    cv::Mat image;
    values.convertTo(image, CV_8UC3);
    return image;
}

QImage full_size_shown(const cv::Mat& picture, int picture_w, int picture_h, const uint8_t* mask, QSize box)
{
    cv::Mat received(1024, 1024, CV_8UC1, const_cast<uint8_t*>(mask));
    cv::Mat saturated;
    // Any nonzero byte becomes 255: 1 gives 255, and 200 gives 51000, which is clamped to 255.
    received.convertTo(saturated, CV_8UC1, 255);
    cv::Mat mask3;
    cv::merge(std::vector<cv::Mat>{saturated, saturated, saturated}, mask3);
    cv::Mat stretched;
    cv::resize(mask3, stretched, cv::Size(picture_w, picture_h), 0, 0, cv::INTER_LINEAR);
    cv::Mat base = picture.empty() ? cv::Mat(picture_h, picture_w, CV_8UC3, cv::Scalar(238, 238, 236)) : picture;
    cv::Mat sum;
    // cv::add() clamps as well, so 238 + 255 stays 255 and does not wrap.
    cv::add(base, stretched, sum);
    const QImage full(sum.data, picture_w, picture_h, int(sum.step), QImage::Format_RGB888);
    // full only borrows the pixels of sum, and scaling to an unchanged size may return that same
    // image, so the final copy() is what lets the result outlive this function.
    return full.scaled(box, Qt::KeepAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGB888).copy();
}
