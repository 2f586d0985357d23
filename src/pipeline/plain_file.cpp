#include "pipeline/plain_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string write_plain_file(const std::string& path, const uint8_t* data, size_t size)
{
    // Never through a link another user may have put at the name, nor into
    // a pipe or device (non-blocking, so a pipe cannot hold the open).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ELOOP)
            return "a symbolic link is at its name";
        // A pipe without a reader, or a device without its hardware.
        if (errno == ENXIO)
            return "not a regular file";
        return std::strerror(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    if (::ftruncate(fd, 0) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        return why;
    }
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string why = n < 0 ? std::strerror(errno) : "nothing written";
            ::close(fd);
            return why;
        }
        data += n;
        size -= size_t(n);
    }
    if (::close(fd) != 0)
        return std::strerror(errno);
    return "";
}

