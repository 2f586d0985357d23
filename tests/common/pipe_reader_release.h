#pragma once
// Watches a named pipe for a reader that blocks on it: every few
// milliseconds it tries a non-blocking open for writing, which succeeds only
// while someone holds or waits in an open for reading, and then closes it at
// once, so a blocked reader sees end of file instead of waiting for ever.
// released() tells whether that ever happened.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

class PipeReaderRelease {
public:
    explicit PipeReaderRelease(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~PipeReaderRelease()
    {
        stop_ = true;
        thread_.join();
    }
    PipeReaderRelease(const PipeReaderRelease&) = delete;
    PipeReaderRelease& operator=(const PipeReaderRelease&) = delete;

    bool released() const { return released_.load(); }

private:
    void run()
    {
        while (!stop_) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released_ = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};
