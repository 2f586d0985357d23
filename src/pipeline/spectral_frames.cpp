#include "spectral_frames.h"

#include "threads/console.h"
#include "reflectance.h"

#include <algorithm>
#include <cstring>

std::shared_ptr<const ReferenceSet> make_reference_set(int height, const float* black, const float* white)
{
    auto set = std::make_shared<ReferenceSet>();
    // A negative height counts as zero and gives an empty set.
    const size_t n = size_t(std::max(height, 0)) * line_samples;
    set->height = height;
    set->black.assign(black, black + n);
    set->denom.resize(n);
    // Keeps the denominator from being zero where white equals black.
    const std::vector<float> epsilon(n, 1e-8f);
    make_denominator(white, black, epsilon.data(), n, set->denom.data());
    return set;
}

SpectralFrames::SpectralFrames(int height, std::vector<int> valid, int slots)
    : height_(height),
      valid_(std::move(valid)),
      ring_(valid_.size() * band_frame_bytes, slots),
      composite_(composite_bytes),
      channel_r_(size_t(frame_lines) * line_samples),
      channel_g_(size_t(frame_lines) * line_samples),
      channel_b_(size_t(frame_lines) * line_samples)
{
    // Neutral until references are loaded: black 0, white 4095.
    std::vector<float> black(size_t(std::max(height, 0)) * line_samples, 0.0f);
    std::vector<float> white(black.size(), 4095.0f);
    references_ = make_reference_set(height, black.data(), white.data());
}

void SpectralFrames::set_references(std::shared_ptr<const ReferenceSet> references)
{
    std::lock_guard<std::mutex> lock(references_mutex_);
    references_ = std::move(references);
}

int SpectralFrames::clamp_display_band(int channel, int band)
{
    bool outside = band < 0 || band >= height_;
    // Reported only on the change from inside to outside, since this runs for every line; a band
    // back in range rearms the message.
    if (outside && !band_out_of_range_[channel]) {
        static const char* names[] = {"R", "G", "B"};
        console_line(std::string("*** display band ") + names[channel] + " = " + std::to_string(band) +
                     " is outside the line's " + std::to_string(height_) + " bands, the nearest band is shown ***");
    }
    band_out_of_range_[channel] = outside;
    // With 200 bands, band 250 shows band 199 and band -1 shows band 0. The inner max keeps the
    // upper bound from falling below the lower one.
    return std::clamp(band, 0, std::max(height_ - 1, 0));
}

bool SpectralFrames::process_line(const uint8_t* data, int r, int g, int b, void (*frame_published)())
{
    if (height_ <= 0)
        return false;
    const uint16_t* line = reinterpret_cast<const uint16_t*>(data);
    const size_t row = size_t(position_) * line_samples;
    const size_t row_bytes = line_samples * sizeof(uint16_t);
    std::memcpy(&channel_r_[row], line + size_t(clamp_display_band(0, r)) * line_samples, row_bytes);
    std::memcpy(&channel_g_[row], line + size_t(clamp_display_band(1, g)) * line_samples, row_bytes);
    std::memcpy(&channel_b_[row], line + size_t(clamp_display_band(2, b)) * line_samples, row_bytes);

    if (!filling_)
        filling_ = ring_.fill_buffer();
    std::shared_ptr<const ReferenceSet> refs;
    {
        std::lock_guard<std::mutex> lock(references_mutex_);
        refs = references_;
    }
    float* out = reinterpret_cast<float*>(filling_) + size_t(position_) * valid_.size() * line_samples;
    correct_selected_bands(line, height_, valid_.data(), static_cast<int>(valid_.size()), refs->black.data(),
                           refs->denom.data(), out);
    if (front_gap_ > 0) {
        copy_line(position_, 0, front_gap_);
        front_gap_ = 0;
    }
    // Every line up to this one is final: the exchange may send them on.
    ring_.note_filled(size_t(position_ + 1) * valid_.size() * line_samples * sizeof(float), frame_index_,
                      renumbered_);

    frame_published_ = frame_published;
    if (++position_ < frame_lines)
        return false;
    return finish_frame(frame_published);
}

bool SpectralFrames::place_line(int64_t line_index, bool renumbered)
{
    if (line_index < 0 || height_ <= 0)
        return true;
    const int64_t frame = line_index / frame_lines;
    const int pos = int(line_index % frame_lines);
    if (frame_index_ < 0)
        frame_index_ = frame;
    if (frame < frame_index_ || (frame == frame_index_ && pos < position_))
        return false;
    if (frame > frame_index_) {
        // The frame being filled lost its last lines, the frames between all.
        if (position_ > 0) {
            lost_in_frame_ += frame_lines - position_;
            copy_line(position_ - 1, position_, frame_lines);
            finish_frame(frame_published_);
        }
        while (frame_index_ < frame)
            lose_frame();   // every line of it lost
    }
    renumbered_ = renumbered_ || renumbered;
    if (pos > position_) {
        lost_in_frame_ += pos - position_;
        if (position_ > 0)
            copy_line(position_ - 1, position_, pos);
        else
            front_gap_ = pos;
        position_ = pos;
    }
    return true;
}

void SpectralFrames::note_lost_line(int64_t line_index)
{
    if (line_index < 0 || height_ <= 0)
        return;
    if (frame_index_ < 0)
        frame_index_ = line_index / frame_lines;
    const int64_t frame = line_index / frame_lines;
    if (frame != frame_index_ || line_index % frame_lines < position_)
        return;   // a later frame's: placed with the next good line
    // Lost lines so far: the gap up to this one, this one, and those before.
    const int64_t gap = line_index % frame_lines - position_ + 1;
    if (lost_in_frame_ + gap <= max_lost_lines)
        return;
    abandon_frame();
    lose_frame();
}

void SpectralFrames::spoil_frame()
{
    spoiled_ = frame_index_ >= 0;
}

void SpectralFrames::abandon_frame()
{
    if (filling_) {
        ring_.abandon_fill();
        filling_ = nullptr;
    }
    position_ = front_gap_ = lost_in_frame_ = 0;
    renumbered_ = spoiled_ = false;
}

void SpectralFrames::lose_frame()
{
    ++frames_lost_;
    if (frame_index_ >= 0) {
        ring_.publish_lost(frame_index_);
        ++frame_index_;
        if (frame_published_)
            frame_published_();
    }
}

void SpectralFrames::copy_line(int source, int from, int to)
{
    const size_t row_bytes = line_samples * sizeof(uint16_t);
    for (auto* plane : {&channel_r_, &channel_g_, &channel_b_})
        for (int l = from; l < to; ++l)
            std::memcpy(&(*plane)[size_t(l) * line_samples], &(*plane)[size_t(source) * line_samples], row_bytes);
    if (!filling_)
        filling_ = ring_.fill_buffer();
    const size_t line_bytes = valid_.size() * line_samples * sizeof(float);
    for (int l = from; l < to; ++l)
        std::memcpy(filling_ + size_t(l) * line_bytes, filling_ + size_t(source) * line_bytes, line_bytes);
}

bool SpectralFrames::finish_frame(void (*frame_published)())
{
    if (lost_in_frame_ > max_lost_lines || spoiled_) {
        abandon_frame();
        lose_frame();
        return false;
    }
    lines_lost_ += lost_in_frame_;
    position_ = front_gap_ = lost_in_frame_ = 0;
    if (frame_index_ >= 0) {
        ring_.place_fill(frame_index_, renumbered_);
        ++frame_index_;
    }
    renumbered_ = false;
    ring_.publish();
    filling_ = nullptr;
    if (frame_published)
        frame_published();
    // The display's picture is made after the frame is on its way.
    uint16_t* composite = reinterpret_cast<uint16_t*>(composite_.back());
    const size_t pixels = size_t(frame_lines) * line_samples;
    for (size_t p = 0; p < pixels; ++p) {
        composite[3 * p] = channel_r_[p];
        composite[3 * p + 1] = channel_g_[p];
        composite[3 * p + 2] = channel_b_[p];
    }
    composite_.publish();
    return true;
}

void SpectralFrames::reset_position()
{
    abandon_frame();
    frame_index_ = -1;
    ring_.close_run();
}
