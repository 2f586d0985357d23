#include "atomic_file.h"

#include "path_parts.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int (*directory_sync)(int fd) = ::fsync;

// Reads errno as it stands, so call it straight after the failing step or after setting errno by
// hand.
static FileResult failure(const std::string& step)
{
    FileResult r;
    r.error_number = errno;
    r.error = step + ": " + std::strerror(r.error_number);
    return r;
}

static FileResult success()
{
    FileResult r;
    r.ok = true;
    return r;
}

// Reads until the end of the file or until `out` holds more than `limit`
// bytes (one more at the most), then closes `fd`.
static FileResult read_and_close(int fd, size_t limit, std::string& out)
{
    char chunk[65536];
    while (out.size() <= limit) {
        const size_t room = limit - out.size();
        // Asks for one byte beyond the limit, so a longer file shows as out.size() == limit + 1:
        // with limit 10 the first read wants 11. The room test comes before the + 1, so the
        // default limit of size_t(-1) cannot overflow.
        const size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            FileResult r = failure("read");
            ::close(fd);
            return r;
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return success();
}

FileResult read_whole_file(const std::string& path, std::string& content, size_t max_bytes)
{
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure("open");
    FileResult result = read_and_close(fd, max_bytes, content);
    if (!result.ok)
        return result;
    // The extra byte arrived, so the file is too long; the partial content is dropped rather than
    // handed out cut short.
    if (content.size() > max_bytes) {
        content.clear();
        FileResult r;
        r.error = "more than " + std::to_string(max_bytes) + " bytes";
        r.error_number = EFBIG;
        return r;
    }
    return success();
}

FileResult read_file_head(const std::string& path, std::string& content, size_t max_bytes, bool* truncated)
{
    content.clear();
    if (truncated)
        *truncated = false;
    // Non-blocking open: a named pipe in the file's place must not hang us.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure("open");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        FileResult r = failure("stat");
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which could otherwise overwrite it before failure() reads it.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return failure("not a regular file");
    }
    // One byte more than wanted tells whether the file goes on.
    std::string buffer;
    FileResult result = read_and_close(fd, max_bytes, buffer);
    if (!result.ok)
        return result;
    if (buffer.size() > max_bytes) {
        buffer.resize(max_bytes);
        if (truncated)
            *truncated = true;
    }
    // Content is filled only here, so every failure above leaves it empty.
    content.swap(buffer);
    return success();
}

std::string resolve_links(const std::string& path)
{
    std::string current = path;
    // As many hops as the kernel itself follows.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        // A path that does not exist ends the walk too, which is how a dangling link yields the
        // name it points to and a new file can be created there.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        char target[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
        if (n < 0)
            return current;
        // readlink writes no terminator, so the length comes from its return value.
        std::string next(target, static_cast<size_t>(n));
        if (next.empty())
            return current;
        // A relative text counts from the link's directory, not the working directory: /etc/a
        // linking to ../b becomes /etc/../b.
        if (next[0] != '/')
            next = directory_of(current) + "/" + next;
        current = next;
    }
    // Still a link after 40 hops is taken as a loop; callers test for the empty string.
    return {};
}

std::string untrusted_link_on(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return "";
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            return "the symbolic link " + current + " belongs to user " + std::to_string(st.st_uid) +
                   ", not to this program's user or root, and is not followed: remove the link";
        char target[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return "";
        std::string next(target, static_cast<size_t>(n));
        if (next[0] != '/')
            next = directory_of(current) + "/" + next;
        current = next;
    }
    return "";
}

static FileResult untrusted(const std::string& why)
{
    FileResult r;
    r.error_number = EPERM;
    r.error = why;
    return r;
}

static bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write is no error, the loop goes on with the rest; a write of 0 bytes sets no
        // errno of its own, so one is supplied for failure().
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

static const char temporary_infix[] = ".tmp-";
static const char name_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_temporary_name_of(const std::string& name, const std::string& base)
{
    const std::string head = base + temporary_infix;
    // For base "a.ini" the head "a.ini.tmp-" has 10 characters, so only names of exactly 16 can
    // match.
    if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0)
        return false;
    // strchr also finds the terminator of name_letters, hence the separate test for a zero byte.
    for (size_t i = head.size(); i < name.size(); ++i)
        if (std::strchr(name_letters, name[i]) == nullptr || name[i] == '\0')
            return false;
    return true;
}

// A new temporary file beside `target`, created with `mode` (the kernel
// applies the umask); -1 with errno set when none can be made.
static int create_temporary(const std::string& target, mode_t mode, std::string& name)
{
    // Shared by all threads, so each attempt in this process mixes a different count into its
    // name; time and process id set processes apart.
    static std::atomic<unsigned long> counter{0};
    unsigned long seed = static_cast<unsigned long>(
        std::chrono::steady_clock::now().time_since_epoch().count()) ^ (static_cast<unsigned long>(::getpid()) << 16);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long x = seed + 0x9E3779B97F4A7C15ul * ++counter;
        name = target + temporary_infix;
        for (int i = 0; i < 6; ++i) {
            x ^= x >> 29;
            x *= 0xBF58476D1CE4E5B9ul;
            name += name_letters[x % (sizeof name_letters - 1)];
        }
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // O_EXCL never opens an existing file, so a taken name shows as EEXIST and is worth
        // another try; any other error would only repeat.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    // errno is still EEXIST from the last attempt.
    return -1;
}

// The fallback where the directory takes no new file: not crash-safe, but
// every step is checked and a failure says the file may be incomplete.
static FileResult write_in_place(const std::string& target, const char* data, size_t size,
                                 const std::string& why)
{
    // Opened without O_TRUNC, so the old content is untouched until ftruncate, whose result can be
    // checked.
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        FileResult r = failure(why + "; open in place");
        return r;
    }
    // For steps after the truncation: the old bytes are gone, so the caller must learn that the
    // file may be incomplete.
    auto broken = [&](const std::string& step) {
        FileResult r = failure(step + " in place");
        r.old_content_kept = false;
        ::close(fd);
        return r;
    };
    if (::ftruncate(fd, 0) != 0) {
        // Nothing changed yet when the truncation itself fails.
        FileResult r = failure("truncate in place");
        ::close(fd);
        return r;
    }
    if (!write_all(fd, data, size))
        return broken("write");
    if (::fsync(fd) != 0)
        return broken("sync");
    // The descriptor is not closed again after a failed close, since its number may already belong
    // to another thread's file.
    if (::close(fd) != 0) {
        FileResult r = failure("close in place");
        r.old_content_kept = false;
        return r;
    }
    FileResult r = success();
    r.warning = "rewritten in place, which is not crash-safe (" + why + ")";
    return r;
}

FileResult replace_file(const std::string& path, const void* data, size_t size,
                        const std::function<void()>& before_rename, mode_t new_file_mode)
{
    const char* bytes = static_cast<const char*>(data);
    if (const std::string why = untrusted_link_on(path); !why.empty())
        return untrusted(why);
    const std::string target = resolve_links(path);
    if (target.empty()) {
        errno = ELOOP;
        return failure("follow links");
    }
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return failure("not a regular file");
    }

    std::string temp;
    int fd = create_temporary(target, exists ? 0600 : new_file_mode, temp);
    if (fd < 0) {
        const int error = errno;
        if (exists && (error == EACCES || error == EROFS || error == EPERM))
            return write_in_place(target, bytes, size,
                                  std::string("no new file in its directory: ") + std::strerror(error));
        return failure("create " + temp);
    }
    auto abandon = [&](const std::string& step) {
        FileResult r = failure(step);
        ::close(fd);
        ::unlink(temp.c_str());
        return r;
    };
    if (exists) {
        // The old file's owner and mode (a password file stays private).
        // chown first: it may clear set-id bits that chmod then restores.
        struct stat mine {};
        if (::fstat(fd, &mine) != 0)
            return abandon("stat " + temp);
        if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            const std::string why = std::string("owner not kept: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return write_in_place(target, bytes, size, why);
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return abandon("chmod " + temp);
    }
    if (!write_all(fd, bytes, size))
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
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        FileResult r = failure("rename");
        ::unlink(temp.c_str());
        return r;
    }
    // The new content is in place from here on; only its durability is open.
    FileResult r = success();
    int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int synced = dir < 0 ? -1 : directory_sync(dir);
    const int error = errno;
    if (dir >= 0)
        ::close(dir);
    if (synced != 0)
        r.warning = std::string("holds its new content, but its directory could not be synced (") +
                    std::strerror(error) + "): a power loss may still bring back the old content";
    return r;
}

FileResult replace_file(const std::string& path, const std::string& content, mode_t new_file_mode)
{
    return replace_file(path, content.data(), content.size(), {}, new_file_mode);
}

int remove_stale_temporaries(const std::string& path)
{
    if (!untrusted_link_on(path).empty())
        return 0;
    const std::string target = resolve_links(path);
    if (target.empty())
        return 0;
    const std::string dir_path = directory_of(target);
    const std::string base = base_name_of(target);
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!is_temporary_name_of(name, base))
            continue;
        const std::string full = dir_path + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

int (*file_link)(const char* from, const char* to) = ::link;

FileResult keep_file_aside(const std::string& path, const std::string& suffix, std::string& kept_as, bool* moved)
{
    if (const std::string why = untrusted_link_on(path); !why.empty())
        return untrusted(why);
    if (moved)
        *moved = false;
    const std::string target = resolve_links(path);
    if (target.empty()) {
        errno = ELOOP;
        return failure("follow links");
    }
    for (int n = 1; n < 1000; ++n) {
        kept_as = target + suffix + (n > 1 ? "-" + std::to_string(n) : std::string());
        if (file_link(target.c_str(), kept_as.c_str()) == 0)
            return success();
        if (errno == EEXIST)
            continue;
        // No hard links here: move the file itself; a new one takes its name.
        struct stat st {};
        if (::lstat(kept_as.c_str(), &st) == 0)
            continue;
        if (::rename(target.c_str(), kept_as.c_str()) == 0) {
            if (moved)
                *moved = true;
            return success();
        }
        return failure("keep as " + kept_as);
    }
    errno = EEXIST;
    return failure("keep aside");
}
