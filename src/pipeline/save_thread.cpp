#include "save_thread.h"

#include "threads/console.h"
#include "save_buf.h"

void SaveThread::stop_and_wait()
{
    stop_ = true;
    wait();
}

void SaveThread::run()
{
    for (;;) {
        if (!save_request.tryAcquire(1, stop_poll_ms)) {
            if (stop_)
                return;
            continue;
        }
        if (save_buf_queue)
            save_buf_queue->save();
        else
            console_line("*** nothing to save: the archive has no slots ***");
        console_line("acquired!!");
    }
}
