#pragma once
// Jobs handed to a simulator's own thread. The caller waits for the result
// with a time-out; the worker runs the jobs when its wake descriptor (in its
// poll set) becomes readable.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

class RequestQueue {
public:
    RequestQueue();
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    int wake_fd() const { return event_fd; }
    void wake();

    // Before the worker starts: jobs are refused until then.
    void open();

    // Any thread. The job's result, sim_timed_out if the worker took longer
    // than timeout_ms (the job still runs), sim_stopped while closed.
    int call(std::function<int()> job, int timeout_ms);

    // Worker thread.
    void run_pending();
    // Worker thread, on its way out: answers every waiting caller with
    // sim_stopped and refuses new jobs.
    void close();

private:
    struct Job {
        std::function<int()> run;
        std::shared_ptr<std::promise<int>> result;
    };

    int event_fd = -1;
    std::mutex mutex;
    std::deque<Job> jobs;
    bool closed = true;
};
