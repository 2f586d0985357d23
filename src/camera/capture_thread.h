#pragma once
// The capture loops: pull filled buffers from a camera's stream, hand their
// content on, queue them again; on a stop request, stop the camera and empty
// its stream.

#include "settings/plant.h"

#include <QMutex>
#include <QThread>
#include <atomic>
#include <cstdint>

class PvBuffer;

// What both loops share: the stop request and the join.
class CaptureLoop : public QThread {
    Q_OBJECT
public:
    explicit CaptureLoop(QObject* parent = nullptr) : QThread(parent) {}
    void exit_thread();
    // Waits for the loop to end; what the loop did is then visible here.
    void join() { wait(); ended.load(std::memory_order_acquire); }

    // Written under stop_mutex; atomic as well, because the mutex's wait path
    // lies in a library the race detector cannot see into.
    std::atomic<bool> stop_requested{false};
    QMutex stop_mutex;
    // Counts finished runs: the join's edge to the loop's last work, which
    // QThread::wait() alone does not show the race detector.
    std::atomic<int> ended{0};
    // Each wait for a buffer, and so the longest a stop waits for the loop.
    const uint32_t retrieve_timeout_ms = uint32_t(plant.frame_retrieve_timeout_ms);
};

class CaptureThread : public CaptureLoop {
    Q_OBJECT
public:
    explicit CaptureThread(QObject* parent = nullptr) : CaptureLoop(parent) {}

protected:
    void run() override;
};

// Memory for a stream buffer whose own the loop has handed on with its
// frame: given the camera's way, false where none could be had.
using BufferMemory = bool (*)(PvBuffer* buffer, uint32_t size);

class RGB_CaptureThread : public CaptureLoop {
    Q_OBJECT
public:
    explicit RGB_CaptureThread(BufferMemory give_buffer_memory, QObject* parent = nullptr)
        : CaptureLoop(parent), give_buffer_memory_(give_buffer_memory)
    {
    }

protected:
    void run() override;

private:
    const BufferMemory give_buffer_memory_;
};

// Under the thread's mutex, as the start of acquisition needs it.
inline void clear_stop_request(CaptureLoop& thread)
{
    QMutexLocker lock(&thread.stop_mutex);
    thread.stop_requested = false;
}

inline bool stop_is_requested(CaptureLoop& thread)
{
    QMutexLocker lock(&thread.stop_mutex);
    return thread.stop_requested;
}
