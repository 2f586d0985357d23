#pragma once
// What the spectral and the colour camera do alike with their connection:
// feature writes that fail cleanly while not connected, releasing the stream,
// the device and the buffers, and the start and stop of a capture loop.

#include "capture_thread.h"
#include "console.h"

#include <PvBuffer.h>
#include <PvDevice.h>
#include <PvGenParameter.h>
#include <PvStream.h>

#include <QThread>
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
template <typename Thread>
void start_capture(const char* camera, Thread* thread, PvStream* stream, PvDevice* device,
                   std::list<PvBuffer*>& buffers, PvGenCommand* acquisition_start)
{
    // A reference capture ends its own loop; let that end finish first.
    if (thread->isRunning() && stop_is_requested(*thread))
        thread->join();
    if (thread->isRunning()) {
        console_line(std::string("*** ") + camera + " acquisition is already running ***");
        return;
    }
    thread->join();  // the previous run's last work is seen here
    for (PvBuffer* buffer : buffers)
        stream->QueueBuffer(buffer);
    console_line("queue buffer successfully...");
    device->StreamEnable(0);
    if (acquisition_start)
        acquisition_start->Execute();
    clear_stop_request(*thread);
    thread->start();
}

// Asks the loop to end and waits for it, except on the loop's own thread.
// Returns true when it waited and the loop has finished.
template <typename Thread>
bool stop_capture(Thread* thread)
{
    thread->exit_thread();
    if (QThread::currentThread() == thread)
        return false;
    thread->join();
    return thread->isFinished();
}
