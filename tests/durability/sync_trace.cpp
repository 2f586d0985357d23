// Preloaded into a process (LD_PRELOAD), records every fsync, fdatasync and
// rename it makes, with the real paths, to the file named by SYNC_TRACE_LOG,
// one line per call in the order they were made:
//   fsync <TAB> path <TAB> result
//   fdatasync <TAB> path <TAB> result
//   rename <TAB> old path <TAB> new path <TAB> result
// A synced descriptor's path is read from /proc/self/fd; rename paths are
// made absolute (their directory resolved) before the call, while the old
// name still exists. Results are 0 or the errno of a failed call.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int log_fd()
{
    static int fd = [] {
        const char* path = std::getenv("SYNC_TRACE_LOG");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

// One write per line, so lines of several threads never mix.
void record(const std::string& line)
{
    const int saved = errno;
    const int fd = log_fd();
    if (fd >= 0) {
        const std::string text = line + "\n";
        ssize_t n = ::write(fd, text.data(), text.size());
        (void)n;
    }
    errno = saved;
}

std::string fd_path(int fd)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n < 0 ? "?" : std::string(target, size_t(n));
}

std::string absolute(int dirfd, const char* path)
{
    std::string p = path ? path : "";
    if (p.empty() || p[0] != '/') {
        std::string base;
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            base = ::getcwd(cwd, sizeof cwd) ? cwd : "?";
        } else {
            base = fd_path(dirfd);
        }
        p = base + "/" + p;
    }
    const size_t slash = p.rfind('/');
    const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    char resolved[PATH_MAX];
    if (!::realpath(dir.c_str(), resolved))
        return p;
    const std::string base = resolved;
    return (base == "/" ? "" : base) + p.substr(slash);
}

std::string result(int rc)
{
    return rc == 0 ? "0" : std::to_string(errno);
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    const std::string path = fd_path(fd);
    const int rc = real(fd);
    record("fsync\t" + path + "\t" + result(rc));
    return rc;
}

int fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    const std::string path = fd_path(fd);
    const int rc = real(fd);
    record("fdatasync\t" + path + "\t" + result(rc));
    return rc;
}

int rename(const char* from, const char* to)
{
    static auto real = next<int (*)(const char*, const char*)>("rename");
    const std::string a = absolute(AT_FDCWD, from), b = absolute(AT_FDCWD, to);
    const int rc = real(from, to);
    record("rename\t" + a + "\t" + b + "\t" + result(rc));
    return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
    const int rc = real(from_dir, from, to_dir, to);
    record("rename\t" + a + "\t" + b + "\t" + result(rc));
    return rc;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags)
{
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
    const int rc = real(from_dir, from, to_dir, to, flags);
    record("rename\t" + a + "\t" + b + "\t" + result(rc));
    return rc;
}

}  // extern "C"
