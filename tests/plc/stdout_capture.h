#pragma once
// Redirects file descriptor 1 into an anonymous file for its lifetime.

#include <QString>

#include <cstdio>

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture. Only what the code under test flushed itself is in
    // the text: the capture reads the file before flushing stdout.
    QString text();

private:
    void finish();

    std::FILE* file_ = nullptr;
    int saved_fd_ = -1;
    QString text_;
};
