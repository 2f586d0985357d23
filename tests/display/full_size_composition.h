#pragma once
// The straightforward display the fast one must match pixel for pixel: the
// whole picture and the whole stretched mask composed at full size with
// OpenCV, then reduced to the label with Qt's fast scaling.

#include <QImage>
#include <QSize>
#include <cstdint>
#include <opencv2/core.hpp>

// 256 x 1024 x 3 raw counts to 8 bits: to float, / 4095, * 255, back to 8 bits.
cv::Mat full_size_spec_image(const uint16_t* composite);

// picture (picture_w x picture_h x 3, R,G,B; empty: the label's grey) plus
// the 1024 x 1024 mask saturated to 255 and resized bilinearly, saturated,
// scaled to `box` keeping the aspect ratio without smoothing.
QImage full_size_shown(const cv::Mat& picture, int picture_w, int picture_h, const uint8_t* mask, QSize box);
