#pragma once
// Turns spectral lines into frames: per line the raw samples of the three
// display bands go into their planes and the classifier's bands are corrected
// to reflectance straight into the frame slot being filled; every 256th line
// completes the frame, publishes it and its colour composite.

#include "frame_ring.h"
#include "latest_buffer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr int frame_lines = 256;
constexpr int line_samples = 1024;
constexpr size_t band_frame_bytes = size_t(frame_lines) * line_samples * sizeof(float);  // 1 MiB
constexpr size_t composite_bytes = size_t(frame_lines) * line_samples * 3 * sizeof(uint16_t);

// The references as the correction uses them: black and the denominator
// (white - black) + epsilon, height x 1024 each.
struct ReferenceSet {
    int height = 0;
    std::vector<float> black;
    std::vector<float> denom;
};

std::shared_ptr<const ReferenceSet> make_reference_set(int height, const float* black, const float* white);

class SpectralFrames {
public:
    SpectralFrames(int height, std::vector<int> valid, int slots);

    int height() const { return height_; }
    const std::vector<int>& valid() const { return valid_; }
    size_t frame_bytes() const { return ring_.slot_bytes(); }
    FrameRing& ring() { return ring_; }
    LatestBuffer& composite() { return composite_; }

    // Takes effect from the next line; a line never mixes two references.
    void set_references(std::shared_ptr<const ReferenceSet> references);

    // Capture thread, once per line of height x 1024 samples. The display
    // bands are given per line (they may change on the settings page).
    // Returns true when the line completed a frame; frame_published is
    // called as soon as the frame is in the ring, before the display's
    // composite is made.
    bool process_line(const uint8_t* data, int r, int g, int b, void (*frame_published)() = nullptr);

    // Acquisition stopped: a partly assembled frame is never published, and
    // the run's frames have ended.
    void reset_position();
    int position() const { return position_; }

    // Bands of the settings that lay outside the line, clamped; one console
    // line each time a band goes out of range.
    int clamp_display_band(int channel, int band);

private:
    void finish_frame(void (*frame_published)());

    const int height_;
    const std::vector<int> valid_;
    FrameRing ring_;
    LatestBuffer composite_;
    std::vector<uint16_t> channel_r_, channel_g_, channel_b_;
    int position_ = 0;
    uint8_t* filling_ = nullptr;
    bool band_out_of_range_[3] = {false, false, false};

    std::mutex references_mutex_;
    std::shared_ptr<const ReferenceSet> references_;
};
