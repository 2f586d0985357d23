#include "send_thread.h"

void SendThread::stop_and_wait()
{
    stop_ = true;
    wait();
}

void SendThread::run()
{
    while (!stop_)
        msleep(20);
}
