/*
 * Carries out the connection and capture steps on pointers the caller owns and passes in. Start
 * and stop meet in the loop's stop request: stop_capture() sets it, the loop empties its stream on
 * the way out, and start_capture() waits for such an ending run before it queues the buffers
 * again.
 */
#include "camera_link.h"

#include <QThread>

static PvResult not_connected(const char* camera, const char* name)
{
    console_line(std::string("*** ") + camera + " camera is not connected: " + name + " not written ***");
    return PvResult::NOT_CONNECTED;
}

PvResult write_enum_feature(PvGenParameterArray* parameters, const char* camera, const char* name, const char* value)
{
    return parameters ? parameters->SetEnumValue(name, value) : not_connected(camera, name);
}

PvResult write_float_feature(PvGenParameterArray* parameters, const char* camera, const char* name, double value)
{
    return parameters ? parameters->SetFloatValue(name, value) : not_connected(camera, name);
}

void delete_buffers(std::list<PvBuffer*>& buffers)
{
    for (PvBuffer* buffer : buffers)
        delete buffer;
    buffers.clear();
}

bool release_stream(PvStream*& stream)
{
    if (!stream)
        return false;
    stream->Close();
    PvStream::Free(stream);
    stream = nullptr;
    return true;
}

bool release_device(PvDevice*& device)
{
    if (!device)
        return false;
    device->Disconnect();
    PvDevice::Free(device);
    device = nullptr;
    return true;
}

void start_capture(const char* camera, CaptureLoop* thread, PvStream* stream, PvDevice* device,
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
    // The previous run left the stream's queue empty, so each start has to queue the whole list
    // again.
    for (PvBuffer* buffer : buffers)
        stream->QueueBuffer(buffer);
    console_line("queue buffer successfully...");
    device->StreamEnable(0);
    if (acquisition_start)
        acquisition_start->Execute();
    // Cleared only once the old run is joined, and before the new one starts, which would
    // otherwise end at its first check.
    clear_stop_request(*thread);
    thread->start();
}

bool stop_capture(CaptureLoop* thread)
{
    thread->exit_thread();
    // A thread cannot wait for its own end; the loop leaves at its next check of the request.
    if (QThread::currentThread() == thread)
        return false;
    thread->join();
    return thread->isFinished();
}
