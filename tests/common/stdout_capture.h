#pragma once
// Captures what the program prints on standard output while it lives, by
// pointing file descriptor 1 at a temporary file.

#include <QString>
#include <QStringList>

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed and flushed since construction (or the last clear()).
    QString text();
    QStringList lines();
    void clear();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
};
