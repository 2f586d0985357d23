#include "shared_side.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t mask_area = size_t(2) << 20;

bool all_threshold(const std::string& s)
{
    if (s.empty() || s.size() > 11)
        return false;
    for (char c : s)
        if (!(c == '-' || (c >= '0' && c <= '9')))
            return false;
    return true;
}

void* map_file(const char* path, size_t bytes, bool writable, uid_t owner)
{
    int fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    void* p = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && size_t(st.st_size) >= bytes) {
        p = ::mmap(nullptr, bytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            p = nullptr;
    }
    ::close(fd);
    return p;
}

// One line of the spectral frame pipe (or a threshold text alone).
enum class Got { line, threshold, gone };
Got next_text(int img, int rgb, SharedSide& side, std::string& text, int& threshold_rgb)
{
    for (;;) {
        const size_t end = side.pending.find('\n');
        if (end != std::string::npos) {
            text = side.pending.substr(0, end + 1);
            side.pending.erase(0, end + 1);
            return Got::line;
        }
        if (all_threshold(side.pending)) {
            text.swap(side.pending);
            side.pending.clear();
            return Got::threshold;
        }
        if (side.pending.size() > 512)
            return Got::gone;
        pollfd pfds[2] = {{img, POLLIN, 0}, {rgb, POLLIN, 0}};
        if (::poll(pfds, rgb >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Got::gone;
        }
        char buf[512];
        const bool img_ready = pfds[0].revents & (POLLIN | POLLHUP | POLLERR);
        // The spectral pipe first, as its threshold is written first.
        if (!img_ready && rgb >= 0 && (pfds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(rgb, buf, 16);
            if (n <= 0)
                return Got::gone;
            threshold_rgb = std::atoi(std::string(buf, size_t(n)).c_str());
            if (side.told)
                side.told("rgb", threshold_rgb);
            side.rgb_told = true;
            return Got::threshold;
        }
        if (!img_ready)
            continue;
        ssize_t n = ::read(img, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Got::gone;
        side.pending.append(buf, size_t(n));
    }
}

}  // namespace

SharedSide::~SharedSide()
{
    unmap();
}

void SharedSide::unmap()
{
    spectral_told = rgb_told = false;
    if (spectral)
        ::munmap(const_cast<char*>(spectral), spectral_bytes);
    if (rgb)
        ::munmap(const_cast<char*>(rgb), rgb_bytes);
    if (masks)
        ::munmap(masks, mask_area);
    spectral = rgb = nullptr;
    masks = nullptr;
    pending.clear();
}

bool shared_ask(const std::string& mask_fifo, int img, int rgb, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::open(mask_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            static const char request[] = "shared-frames 1\n";
            bool ok = ::write(fd, request, sizeof request - 1) == ssize_t(sizeof request - 1);
            ::close(fd);
            return ok;
        }
        if (errno != ENXIO)
            return false;
        pollfd pfds[2] = {{img, POLLIN, 0}, {rgb, POLLIN, 0}};
        if (::poll(pfds, 2, 2) > 0)
            return false;
    }
    return false;
}

bool shared_link(int img, SharedSide& side, std::string& why)
{
    std::string text;
    int ignored = 0;
    if (next_text(img, -1, side, text, ignored) != Got::line) {
        why = "no link notice";
        return false;
    }
    std::vector<char> s(text.size()), r(text.size()), m(text.size());
    unsigned long long sb = 0, rb = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "shared 1 %s %llu %s %llu %s%n", s.data(), &sb, r.data(), &rb, m.data(), &used) !=
            5 ||
        size_t(used) + 1 != text.size()) {
        why = "not a link notice: " + text;
        return false;
    }
    struct stat st {};
    const uid_t owner = ::fstat(img, &st) == 0 ? st.st_uid : ::getuid();
    side.spectral_bytes = sb;
    side.rgb_bytes = rb;
    side.spectral = static_cast<const char*>(map_file(s.data(), sb, false, owner));
    side.rgb = static_cast<const char*>(map_file(r.data(), rb, false, owner));
    side.masks = static_cast<uint8_t*>(map_file(m.data(), mask_area, true, owner));
    if (!side.spectral || !side.rgb || !side.masks) {
        why = "the shared files cannot be mapped";
        return false;
    }
    return true;
}

SharedRead shared_next_pair(int img, int rgb, SharedSide& side, size_t spectral_bytes, size_t rgb_frame_bytes,
                            int& threshold, int& threshold_rgb, SharedPair& pair)
{
    for (;;) {
        std::string text;
        switch (next_text(img, rgb, side, text, threshold_rgb)) {
        case Got::gone: return SharedRead::gone;
        case Got::threshold:
            if (!text.empty()) {
                threshold = std::atoi(text.c_str());
                if (side.told)
                    side.told("spectral", threshold);
                side.spectral_told = true;
            }
            if (side.spectral_told && side.rgb_told) {
                side.spectral_told = side.rgb_told = false;
                shared_ask(side.mask_fifo, img, rgb, 300);
            }
            continue;
        case Got::line: break;
        }
        if (text.compare(0, 7, "shared ") == 0) {
            // A link resumed: the files again, and a mask file of its own.
            std::string why;
            const std::string rest = side.pending;
            side.unmap();
            side.pending = text + rest;
            if (!shared_link(img, side, why))
                return SharedRead::bad;
            continue;
        }
        unsigned long long seq = 0, so = 0, ro = 0;
        int used = 0;
        if (std::sscanf(text.c_str(), "pair %llu %llu %llu%n", &seq, &so, &ro, &used) != 3 ||
            size_t(used) + 1 != text.size() || so + spectral_bytes > side.spectral_bytes ||
            ro + rgb_frame_bytes > side.rgb_bytes)
            return SharedRead::bad;
        pair.seq = seq;
        pair.spectral = side.spectral + so;
        pair.rgb = side.rgb + ro;
        return SharedRead::pair;
    }
}

bool shared_done(const std::string& mask_fifo, unsigned long long seq, size_t extra)
{
    int fd = ::open(mask_fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string note = "done " + std::to_string(seq) + "\n" + std::string(extra, 'x');
    bool ok = ::write(fd, note.data(), note.size()) == ssize_t(note.size());
    ::close(fd);
    return ok;
}
