/*
 * Swaps descriptor 1 for a temporary file on construction and puts it back in finish(), which
 * text() and the destructor share. A null file_ turns a repeated finish() into a no-op.
 */
#include "stdout_capture.h"

#include <unistd.h>

#include <QByteArray>

StdoutCapture::StdoutCapture()
{
    // Sends earlier buffered output to the old target, keeping it out of the capture.
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_fd_ = dup(1);
    if (file_ != nullptr && saved_fd_ != -1)
        dup2(fileno(file_), 1);
}

StdoutCapture::~StdoutCapture()
{
    finish();
}

QString StdoutCapture::text()
{
    finish();
    return text_;
}

void StdoutCapture::finish()
{
    if (file_ == nullptr)
        return;
    QByteArray bytes;
    char chunk[4096];
    for (off_t offset = 0;;) {
        // pread leaves the file offset shared with descriptor 1 alone, so the flush below still
        // appends.
        const ssize_t n = pread(fileno(file_), chunk, sizeof chunk, offset);
        if (n <= 0)
            break;
        bytes.append(chunk, int(n));
        offset += n;
    }
    text_ = QString::fromUtf8(bytes);
    std::fflush(stdout);
    if (saved_fd_ != -1) {
        dup2(saved_fd_, 1);
        close(saved_fd_);
        saved_fd_ = -1;
    }
    std::fclose(file_);
    file_ = nullptr;
}
