#pragma once
// What the spectral and the colour camera do alike with their connection:
// feature writes that fail cleanly while not connected, releasing the stream,
// the device and the buffers, and the start and stop of a capture loop.

#include "capture_thread.h"
#include "threads/console.h"

#include <PvBuffer.h>
#include <PvDevice.h>
#include <PvGenParameter.h>
#include <PvStream.h>

#include <list>
#include <string>

// A write on a camera that is not connected counts as a failed write, so the
// callers' own failure messages and paths apply.
PvResult write_enum_feature(PvGenParameterArray* parameters, const char* camera, const char* name, const char* value);
PvResult write_float_feature(PvGenParameterArray* parameters, const char* camera, const char* name, double value);

void delete_buffers(std::list<PvBuffer*>& buffers);
// Close and free; the pointer is nulled. Returns whether there was one.
bool release_stream(PvStream*& stream);
bool release_device(PvDevice*& device);

// Queues every buffer, enables streaming, starts the camera and its loop.
// `camera` names it in the console lines.
void start_capture(const char* camera, CaptureLoop* thread, PvStream* stream, PvDevice* device,
                   std::list<PvBuffer*>& buffers, PvGenCommand* acquisition_start);

// Asks the loop to end and waits for it, except on the loop's own thread.
// Returns true when it waited and the loop has finished.
bool stop_capture(CaptureLoop* thread);
