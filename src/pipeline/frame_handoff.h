#pragma once
// Where the capture threads hand their frames to the classifier exchange: one
// ring of frame slots per camera, and one semaphore count per published frame.

#include <QSemaphore>

#include <cstdint>

class SpectralFrames;
class FrameRing;

extern QSemaphore ready_to_send;
extern QSemaphore ready_to_send_rgb;

// Created when each camera is initialised; null while that camera is down.
extern SpectralFrames* spectral_frames;
extern FrameRing* rgb_frames;

constexpr int spectral_frame_slots = 4;
constexpr int rgb_frame_slots = 4;
// The RGB stream's buffers at most; each writes into a slot lent by rgb_frames.
constexpr int rgb_stream_buffers = 16;
constexpr size_t rgb_frame_bytes = size_t(1024) * 4096 * 3;  // 12,582,912

// At each start of sorting, with both cameras stopped: frames left unpaired
// by the run before are discarded with their counts, so pairing starts again
// from both cameras together, and both are placed on the belt afresh.
void begin_frame_run();
// The run begun last: frames and maps of an earlier one are of no use.
uint64_t current_frame_run();
