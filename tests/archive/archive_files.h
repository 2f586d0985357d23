#pragma once
// What a save leaves in a directory: the archive files in the order they
// were closed after writing (inotify keeps the order of events), and their
// contents.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <sys/inotify.h>
#include <unistd.h>

class ClosedFiles {
public:
    explicit ClosedFiles(const QString& dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, QFile::encodeName(dir).constData(), IN_CLOSE_WRITE);
    }
    ~ClosedFiles()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }

    // Names closed after writing since the last call, in order.
    QStringList take()
    {
        QStringList names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return names;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len)
                    names << QFile::decodeName(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_ = -1;
};

inline QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QStringList archive_files(const QString& dir)
{
    return QDir(dir).entryList({"*mask0", "*mask1", "*buf0.raw", "*buf1.raw"}, QDir::Files, QDir::Name);
}
