/*
 * Carries jobs from calling threads to one worker and their results back. call() queues a job with
 * a promise, wakes the worker and waits; run_pending() or close() fulfils the promise.
 */
#include "request_queue.h"

#include "sim_socket.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

RequestQueue::RequestQueue() : event_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RequestQueue::~RequestQueue()
{
    if (event_fd >= 0)
        ::close(event_fd);
}

void RequestQueue::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(event_fd, &one, sizeof one);
}

void RequestQueue::open()
{
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
}

int RequestQueue::call(std::function<int()> job, int timeout_ms)
{
    // Shared with the queued job, so the worker can still set the result after the caller timed
    // out. Such a job must not refer to the caller's locals.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> answer = result->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return sim_stopped;
        jobs.push_back({std::move(job), result});
    }
    wake();
    if (answer.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
        return sim_timed_out;
    return answer.get();
}

void RequestQueue::run_pending()
{
    uint64_t count;
    // Resets the counter before the queue is emptied; the other way round, a job added in between
    // could lose its wake-up.
    [[maybe_unused]] const ssize_t n = read(event_fd, &count, sizeof count);
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job.result->set_value(job.run());
    }
}

void RequestQueue::close()
{
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        left.swap(jobs);
    }
    for (Job& job : left)
        job.result->set_value(sim_stopped);
}
