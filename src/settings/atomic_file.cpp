#include "atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static FileResult failure(const std::string& step)
{
    return {false, step + ": " + std::strerror(errno), errno};
}

FileResult read_whole_file(const std::string& path, std::string& content, size_t max_bytes)
{
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure("open");
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            FileResult r = failure("read");
            ::close(fd);
            return r;
        }
        if (n == 0)
            break;
        if (content.size() + static_cast<size_t>(n) > max_bytes) {
            ::close(fd);
            content.clear();
            return {false, "more than " + std::to_string(max_bytes) + " bytes", EFBIG};
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return {true, {}};
}

static std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

static bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

FileResult replace_file(const std::string& path, const void* data, size_t size,
                        const std::function<void()>& before_rename)
{
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return failure("create " + temp);
    // mkstemp makes the file 0600; settings files are ordinary 0644 files.
    ::fchmod(fd, 0644);

    auto abandon = [&](const std::string& step) {
        FileResult r = failure(step);
        ::close(fd);
        ::unlink(temp.c_str());
        return r;
    };
    if (!write_all(fd, static_cast<const char*>(data), size))
        return abandon("write");
    if (::fsync(fd) != 0)
        return abandon("sync");
    if (::close(fd) != 0) {
        FileResult r = failure("close");
        ::unlink(temp.c_str());
        return r;
    }
    if (before_rename)
        before_rename();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        FileResult r = failure("rename");
        ::unlink(temp.c_str());
        return r;
    }
    int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The rename is only durable once the directory entry is on disk.
        int synced = ::fsync(dir);
        ::close(dir);
        if (synced != 0)
            return failure("sync directory");
    }
    return {true, {}};
}

FileResult replace_file(const std::string& path, const std::string& content)
{
    return replace_file(path, content.data(), content.size());
}
