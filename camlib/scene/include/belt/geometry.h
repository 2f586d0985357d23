#pragma once
// Geometry shared by the belt scene and both simulated cameras.
// Along the belt everything is measured in RGB lines (one encoder pulse
// each); across it in RGB pixels.

#include <cstddef>
#include <cstdint>

namespace belt {

constexpr int rgb_pixels = 4096;                 // across the belt
constexpr int spectral_columns = 1024;
constexpr int valve_channels = 256;
constexpr int pixels_per_column = rgb_pixels / spectral_columns;   // 4
constexpr int pixels_per_channel = rgb_pixels / valve_channels;    // 16
constexpr int rgb_lines_per_spectral_line = 4;
constexpr int rgb_frame_lines = 1024;
constexpr int sensor_rows = 1081;                // spectral sensor rows 0..1080
constexpr std::size_t rgb_line_bytes = std::size_t(rgb_pixels) * 3;
constexpr std::size_t rgb_frame_bytes = rgb_line_bytes * rgb_frame_lines;   // 12,582,912
constexpr std::size_t spectral_row_bytes = std::size_t(spectral_columns) * 2;

// What lies under the cameras.
enum class View { Belt, Dark, WhiteTile };

}  // namespace belt
