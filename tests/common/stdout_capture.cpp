#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    char name[] = "/tmp/stdout-capture-XXXXXX";
    file_fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_fd_ = ::dup(1);
    ::dup2(file_fd_, 1);
}

StdoutCapture::~StdoutCapture()
{
    // What was captured still belongs in the test's log (a failure message
    // of the test framework among it).
    QByteArray captured = text().toUtf8();
    std::fflush(stdout);
    ::dup2(saved_fd_, 1);
    if (!captured.isEmpty() && ::write(1, captured.constData(), size_t(captured.size())) < 0)
        std::perror("stdout capture");
    ::close(saved_fd_);
    ::close(file_fd_);
}

QString StdoutCapture::text()
{
    // No flush here: only what the code under test flushed itself counts.
    QByteArray bytes;
    off_t size = ::lseek(file_fd_, 0, SEEK_END);
    bytes.resize(static_cast<int>(size));
    if (size > 0 && ::pread(file_fd_, bytes.data(), static_cast<size_t>(size), 0) != size)
        bytes.clear();
    return QString::fromUtf8(bytes);
}

QStringList StdoutCapture::lines()
{
    QStringList all = text().split('\n');
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    return all;
}

void StdoutCapture::clear()
{
    std::fflush(stdout);
    // Dropped lines are echoed, so the test log stays complete.
    QByteArray dropped = text().toUtf8();
    if (!dropped.isEmpty() && ::write(saved_fd_, dropped.constData(), size_t(dropped.size())) < 0)
        std::perror("stdout capture");
    if (::ftruncate(file_fd_, 0) != 0)
        std::abort();
    ::lseek(file_fd_, 0, SEEK_SET);
}
