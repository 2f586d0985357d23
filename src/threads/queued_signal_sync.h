#pragma once
// Signals queued from the pipeline's threads to the GUI thread pass through
// Qt's own locking, which an uninstrumented Qt hides from ThreadSanitizer:
// without a word from us it takes every queued call for a data race. Under
// ThreadSanitizer each such emit is made holding a lock that the receiving
// object's event() takes before Qt delivers the call; elsewhere both are
// nothing.

#if defined(__SANITIZE_THREAD__)
#include <mutex>

inline std::recursive_mutex queued_signal_mutex;

struct QueuedSignal {
    QueuedSignal() { queued_signal_mutex.lock(); }
    ~QueuedSignal() { queued_signal_mutex.unlock(); }
    QueuedSignal(const QueuedSignal&) = delete;
    QueuedSignal& operator=(const QueuedSignal&) = delete;
};

inline void queued_signal_taken()
{
    std::lock_guard<std::recursive_mutex> lock(queued_signal_mutex);
}
#else
struct QueuedSignal {
    QueuedSignal() {}  // user-provided: a guard, not an unused variable
};
inline void queued_signal_taken() {}
#endif
