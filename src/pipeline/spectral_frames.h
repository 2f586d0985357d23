#pragma once
// Turns spectral lines into frames: per line the raw samples of the three
// display bands go into their planes and the classifier's bands are corrected
// to reflectance straight into the frame slot being filled; every 256th line
// completes the frame, publishes it and its colour composite. The lines of
// a frame are told final as they are written, so the frame may be sent on
// while it grows.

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

    // Capture thread, before process_line(): the line's place from the run's
    // start (its buffer's count). A line the camera lost is filled from its
    // neighbour along the belt, so the frame keeps its place on the belt; a
    // frame missing more than max_lost_lines is not published, and its place
    // stays empty. False: the line is behind one already placed (skip it).
    bool place_line(int64_t line_index, bool renumbered = false);
    static constexpr int max_lost_lines = frame_lines / 4;
    // A line the camera delivered bad or short, at its place: a frame that
    // loses too many is told lost at once, not when the next good line comes.
    void note_lost_line(int64_t line_index);
    // The lines of the frame being filled lie off the belt (the camera
    // missed pulses among them): it is not published, and its place gets
    // an all-zero map.
    void spoil_frame();
    // Lines filled from a neighbour in frames published, and frames not
    // published for lost lines, since the spectral frames were made.
    int64_t lines_lost() const { return lines_lost_; }
    int64_t frames_lost() const { return frames_lost_; }

    // Acquisition stopped: a partly assembled frame is never published, and
    // the run's frames have ended.
    void reset_position();
    int position() const { return position_; }
    // Lines of the frame being filled that came (not filled from a neighbour).
    int lines_in_frame() const { return position_ - lost_in_frame_; }

    // Bands of the settings that lay outside the line, clamped; one console
    // line each time a band goes out of range.
    int clamp_display_band(int channel, int band);

private:
    bool finish_frame(void (*frame_published)());
    // The frame being filled is given up; the next line starts a frame.
    void abandon_frame();
    // The frame at frame_index_ lost too many lines: its place is published
    // without data, and the next frame takes the next place.
    void lose_frame();
    // Lines [from, to) of the frame being filled become copies of `source`.
    void copy_line(int source, int from, int to);

    const int height_;
    const std::vector<int> valid_;
    FrameRing ring_;
    LatestBuffer composite_;
    std::vector<uint16_t> channel_r_, channel_g_, channel_b_;
    int position_ = 0;
    uint8_t* filling_ = nullptr;
    // Placed lines only: the frame being filled, counted from the run's
    // start (-1: none placed yet), its lines lost, and how many lost lines
    // at its start wait for the first line that comes.
    int64_t frame_index_ = -1;
    int lost_in_frame_ = 0;
    bool spoiled_ = false;
    int front_gap_ = 0;
    bool renumbered_ = false;
    void (*frame_published_)() = nullptr;
    int64_t lines_lost_ = 0;
    int64_t frames_lost_ = 0;
    bool band_out_of_range_[3] = {false, false, false};

    std::mutex references_mutex_;
    std::shared_ptr<const ReferenceSet> references_;
};
