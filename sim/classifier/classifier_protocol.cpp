#include "classifier_protocol.h"

#include "classify_rules.h"
#include "scene_rules.h"
#include "shared_side.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Bytes of one band; run_classifier multiplies by the number of bands.
constexpr size_t band_frame_bytes = size_t(frame_lines_in) * samples * sizeof(float);
constexpr size_t rgb_frame_bytes = size_t(rgb_rows) * rgb_columns * 3;
constexpr size_t mask_bytes = size_t(mask_side) * mask_side;

// Appends lines to a file and does nothing if the path is empty or cannot be opened. It owns the
// file, so it is handed on by reference.
class Log {
public:
    explicit Log(const std::string& path) : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}
    ~Log()
    {
        if (file_)
            std::fclose(file_);
    }
    template <typename... Args>
    void line(const char* format, Args... args)
    {
        if (!file_)
            return;
        std::fprintf(file_, format, args...);
        std::fputc('\n', file_);
        // _exit does not flush stdio buffers, so without this the last lines before a staged death
        // would be lost.
        std::fflush(file_);
    }

private:
    std::FILE* file_;
};

// Eleven characters hold the longest int, -2147483648. Anything longer, or with another byte such
// as a line feed, counts as frame data.
bool is_threshold_text(const char* data, ssize_t n)
{
    if (n <= 0 || n > 11)
        return false;
    for (ssize_t i = 0; i < n; ++i)
        if (!(data[i] == '-' || (data[i] >= '0' && data[i] <= '9')))
            return false;
    return true;
}

// Loops because a pipe may hand over less than asked for; false on an error or when the writer
// closes early.
bool read_rest(int fd, char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One frame pipe of the pair being read: threshold texts are taken until the
// frame's first bytes arrive.
struct Incoming {
    int fd;
    char* data;
    size_t size;
    int* threshold;
    const char* name;
    size_t got = 0;
    bool started = false;

    // Reads what is there; false when the system closed its end.
    bool take(Log& log)
    {
        // Used when the frame is empty, as with no bands: a threshold text still needs somewhere
        // to land.
        char head[16];
        char* target = started ? data + got : (size ? data : head);
        // Room ends with the frame, so bytes of the next one stay in the pipe.
        size_t room = started ? size - got : (size ? size : sizeof head);
        ssize_t n = ::read(fd, target, room);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        // Tested only before the frame starts. got stays 0 here, so the frame later overwrites the
        // text in the buffer.
        if (!started && is_threshold_text(target, n)) {
            *threshold = std::atoi(std::string(target, size_t(n)).c_str());
            log.line("threshold %s %d", name, *threshold);
            return true;
        }
        if (size == 0)
            return true;  // an empty frame has no bytes; nothing else is expected
        started = true;
        got += static_cast<size_t>(n);
        return true;
    }
};

// Reads one frame pair. Both pipes are watched together, so a threshold text
// on either is taken as soon as it arrives, whichever frame is awaited.
bool read_pair(Incoming& spectral, Incoming& rgb, Log& log)
{
    // An empty frame is done from the start, so the pair waits for the other pipe alone.
    auto done = [](const Incoming& in) { return in.size == 0 || (in.started && in.got == in.size); };
    while (!done(spectral) || !done(rgb)) {
        pollfd pfds[2] = {{spectral.fd, POLLIN, 0}, {rgb.fd, POLLIN, 0}};
        if (::poll(pfds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            Incoming& in = i == 0 ? spectral : rgb;
            // Hangup and error count as readable, so that take runs into the end of file and
            // reports the closed pipe.
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Reading a full frame again would ask for 0 bytes, get 0 and look like a closed pipe.
            // Empty frames pass through, as thresholds may still come.
            if (in.size != 0 && done(in))
                continue;  // the next frame's bytes wait for the next pair
            if (!in.take(log))
                return false;
        }
    }
    return true;
}

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_mask(const std::string& path, const uint8_t* mask, int pieces, size_t total)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    pieces = pieces < 1 ? 1 : pieces;
    size_t piece = (total + pieces - 1) / pieces;
    bool ok = true;
    for (size_t offset = 0; offset < total && ok; offset += piece) {
        ok = write_all(fd, reinterpret_cast<const char*>(mask) + offset, std::min(piece, total - offset));
        if (pieces > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return ok;
}

// Copied bytewise because the buffer holds chars; 0 when there are no bands.
float first_float(const char* data, size_t size)
{
    float value = 0;
    if (size >= sizeof value)
        std::memcpy(&value, data, sizeof value);
    return value;
}

// The valve map the two masks make with a padding of 1: cell (row r,
// channel c) is set when any of columns 4c..4c+3 of row r is nonzero in
// either mask; bit c % 8 of byte 32r + c / 8. FNV-1a 64 over its bytes.
uint64_t map_fnv1a(const uint8_t* mask, const uint8_t* mask_rgb)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (int r = 0; r < mask_side; ++r) {
        // One map byte spans 32 columns, 8 cells of 4. Column 37 lies in cell 9, which is bit 1 of
        // byte 1.
        for (int byte = 0; byte < mask_side / 32; ++byte) {
            uint8_t bits = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int c = byte * 8 + bit;
                bool set = false;
                for (int k = 0; k < 4; ++k) {
                    const size_t at = size_t(r) * mask_side + size_t(4 * c + k);
                    set |= mask[at] != 0 || mask_rgb[at] != 0;
                }
                bits |= uint8_t(set) << bit;
            }
            h = (h ^ bits) * 0x100000001b3ull;
        }
    }
    return h;
}

// Bytes waiting in the pipe, without taking them; -1 if the system cannot tell.
int queued_bytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int64_t elapsed_us(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
}

// Half a spectral mask written, then gone. The frame pipes go before the
// mask's writer does, as a crashed process's ends may; with `slowly_ms` the
// mask's end goes first and the frame ends that long after. The system must
// make the same of both.
[[noreturn]] void die_mid_mask(const std::string& mask_fifo, const uint8_t* mask, int img, int rgbfd, Log& log,
                               int slowly_ms)
{
    log.line("dying mid mask");
    int fd = ::open(mask_fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0)
        write_all(fd, reinterpret_cast<const char*>(mask), mask_bytes / 2);
    if (slowly_ms > 0) {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(slowly_ms));
    }
    ::close(img);
    ::close(rgbfd);
    ::_exit(3);
}

}  // namespace

int run_classifier(const ClassifierOptions& o)
{
    if (o.mode == ClassifyMode::scene && int(o.sensor_rows.size()) != o.bands) {
        std::fprintf(stderr, "classifier_sim: the scene mode needs one sensor row per band (%d bands, %zu rows)\n",
                     o.bands, o.sensor_rows.size());
        return 2;
    }
    SceneSpectralRule scene_spectral(o.sensor_rows);
    SceneColourRule scene_colour;
    Log log(o.log_path);
    const size_t spectral_bytes = size_t(o.bands > 0 ? o.bands : 0) * band_frame_bytes;
    std::vector<char> spectral(spectral_bytes ? spectral_bytes : 1);
    std::vector<char> rgb(rgb_frame_bytes);
    std::vector<uint8_t> mask(mask_bytes), mask_rgb(mask_bytes);
    long pairs = 0;
    for (;;) {
        int img = ::open(o.img_fifo.c_str(), O_RDONLY | O_CLOEXEC);
        int rgbfd = img >= 0 ? ::open(o.rgb_fifo.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (img < 0 || rgbfd < 0) {
            std::fprintf(stderr, "classifier_sim: cannot open the frame pipes: %s\n", std::strerror(errno));
            return 2;
        }
        log.line("connected");
        int threshold = 0, threshold_rgb = 0;
        SharedSide side;
        side.mask_fifo = o.mask_fifo;
        side.told = [&log](const char* name, int value) { log.line("threshold %s %d", name, value); };
        bool shared = false;
        if (o.late_rgb_threshold_ms > 0) {
            // A pipe closed meanwhile is found by the next read.
            Incoming first{img, nullptr, 0, &threshold, "spectral"};
            first.take(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(o.late_rgb_threshold_ms));
            log.line("rgb threshold read late: queued img %d rgb %d", queued_bytes(img), queued_bytes(rgbfd));
        }
        if (o.shared) {
            // The link's first bytes on each pipe are its thresholds.
            Incoming first{img, nullptr, 0, &threshold, "spectral"};
            Incoming second{rgbfd, nullptr, 0, &threshold_rgb, "rgb"};
            // (Read already when the RGB one is read late.)
            if ((o.late_rgb_threshold_ms <= 0 && !first.take(log)) || !second.take(log)) {
                ::close(img);
                ::close(rgbfd);
                continue;
            }
            if (shared_ask(o.mask_fifo, img, rgbfd)) {
                std::string why;
                shared = shared_link(img, side, why);
                if (!shared) {
                    // The log stays the pairs' own, as through the pipes.
                    std::fprintf(stderr, "classifier_sim: shared frames refused: %s\n", why.c_str());
                    ::close(img);
                    ::close(rgbfd);
                    continue;
                }
            }
        }
        for (;;) {
            const char* spectral_data = spectral.data();
            const char* rgb_data = rgb.data();
            SharedPair notice;
            const bool dies = (o.die_mid_rgb >= 0 && pairs >= o.die_mid_rgb) ||
                              (o.die_after_pairs >= 0 && pairs >= o.die_after_pairs);
            if (shared && dies) {
                // Gone in the middle of a pair it was told of.
                shared_next_pair(img, rgbfd, side, spectral_bytes, rgb_frame_bytes, threshold, threshold_rgb, notice);
                log.line(o.die_mid_rgb >= 0 ? "dying mid rgb" : "dying");
                if (o.die_slowly_ms > 0) {
                    ::close(o.die_mid_rgb >= 0 ? img : rgbfd);
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.die_slowly_ms));
                }
                ::_exit(3);
            }
            if (o.die_mid_rgb >= 0 && pairs >= o.die_mid_rgb) {
                // A whole spectral frame, then half of the RGB one.
                read_rest(img, spectral.data(), spectral_bytes);
                std::vector<char> half(rgb_frame_bytes / 2 + 1);
                read_rest(rgbfd, half.data(), half.size());
                log.line("dying mid rgb");
                if (o.die_slowly_ms > 0) {
                    ::close(img);
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.die_slowly_ms));
                }
                ::_exit(3);
            }
            if (o.die_after_pairs >= 0 && pairs >= o.die_after_pairs) {
                // Dies with half a spectral frame read, as a crash would.
                std::vector<char> half(spectral_bytes / 2 + 1);
                read_rest(img, half.data(), half.size());
                log.line("dying");
                if (o.die_slowly_ms > 0) {
                    ::close(rgbfd);
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.die_slowly_ms));
                }
                ::_exit(3);
            }
            if (shared) {
                SharedRead r = shared_next_pair(img, rgbfd, side, spectral_bytes, rgb_frame_bytes, threshold,
                                                threshold_rgb, notice);
                if (r == SharedRead::bad)
                    log.line("not a pair notice");
                if (r != SharedRead::pair)
                    break;
                spectral_data = notice.spectral;
                rgb_data = notice.rgb;
            } else {
                Incoming in_spectral{img, spectral.data(), spectral_bytes, &threshold, "spectral"};
                Incoming in_rgb{rgbfd, rgb.data(), rgb_frame_bytes, &threshold_rgb, "rgb"};
                if (!read_pair(in_spectral, in_rgb, log))
                    break;
            }
            if (o.die_holding_pair >= 0 && pairs == o.die_holding_pair) {
                log.line("dying holding pair %ld", pairs);
                ::_exit(3);
            }
            const bool slow = o.delay_ms > 0 || !o.hold_until.empty();
            if (slow && pairs >= o.slow_from && (o.slow_pairs < 0 || pairs < o.slow_from + o.slow_pairs)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
                // Held for as long as a test wants, with nothing left to read.
                while (!o.hold_until.empty() && ::access(o.hold_until.c_str(), F_OK) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                log.line("held pair %ld: queued img %d rgb %d", pairs, queued_bytes(img), queued_bytes(rgbfd));
            }
            int64_t spectral_us = 0, rgb_us = 0;
            if (o.mode == ClassifyMode::bright) {
                bright_spectral_mask(reinterpret_cast<const float*>(spectral_data), o.bands, threshold, mask.data());
                bright_rgb_mask(reinterpret_cast<const uint8_t*>(rgb_data), threshold_rgb, mask_rgb.data());
            } else if (o.mode == ClassifyMode::scene) {
                auto start = std::chrono::steady_clock::now();
                scene_spectral.mask(reinterpret_cast<const float*>(spectral_data), threshold, mask.data());
                spectral_us = elapsed_us(start);
                start = std::chrono::steady_clock::now();
                scene_colour.mask(reinterpret_cast<const uint8_t*>(rgb_data), threshold_rgb, mask_rgb.data());
                rgb_us = elapsed_us(start);
            }
            size_t spectral_mask_bytes = o.short_mask_bytes && pairs >= o.short_mask_after
                                             ? std::min(o.short_mask_bytes, mask_bytes)
                                             : mask_bytes;
            char map_text[32] = "";
            if (o.log_maps) {
                // What the system received of a short mask is completed with zeros.
                std::fill(mask.begin() + long(spectral_mask_bytes), mask.end(), uint8_t(0));
                std::snprintf(map_text, sizeof map_text, " map %016llx",
                              (unsigned long long)map_fnv1a(mask.data(), mask_rgb.data()));
            }
            if (o.mode == ClassifyMode::scene)
                log.line("pair %ld classified spectral %lld us rgb %lld us%s", pairs, (long long)spectral_us,
                         (long long)rgb_us, map_text);
            else
                log.line("pair %ld spectral %g rgb %d%s", pairs, double(first_float(spectral_data, spectral_bytes)),
                         int(uint8_t(rgb_data[0])), map_text);
            if (shared) {
                // Half a mask in the file and no note, or the masks whole and
                // their note (with more after it for a classifier out of step).
                const bool half = pairs == o.die_mid_mask;
                std::memcpy(side.masks, mask.data(), half ? mask_bytes / 2 : mask_bytes);
                if (half) {
                    log.line("dying mid mask");
                    ::_exit(3);
                }
                std::memcpy(side.masks + mask_bytes, mask_rgb.data(), mask_bytes);
                const unsigned long long named = pairs == o.stale_note_pair ? notice.seq - 1 : notice.seq;
                if (!shared_done(o.mask_fifo, named, pairs == o.long_mask_pair ? o.long_mask_extra : 0))
                    break;
                ++pairs;
                continue;
            }
            if (pairs == o.die_mid_mask)
                die_mid_mask(o.mask_fifo, mask.data(), img, rgbfd, log, o.die_slowly_ms);
            // Told before the masks go, so a map never reaches the system
            // unlogged, even when this process is killed right after.
            if (pairs == o.long_mask_pair) {
                // A whole mask and more, as a classifier out of step would write.
                std::vector<uint8_t> longer(mask_bytes + o.long_mask_extra, 0xFF);
                std::memcpy(longer.data(), mask.data(), mask_bytes);
                if (!write_mask(o.mask_fifo, longer.data(), 1, longer.size()) ||
                    !write_mask(o.mask_rgb_fifo, mask_rgb.data(), o.pieces, mask_bytes))
                    break;
                ++pairs;
                continue;
            }
            if (!write_mask(o.mask_fifo, mask.data(), o.pieces, spectral_mask_bytes) ||
                !write_mask(o.mask_rgb_fifo, mask_rgb.data(), o.pieces, mask_bytes))
                break;
            ++pairs;
        }
        ::close(img);
        ::close(rgbfd);
        log.line("closed");
        if (o.once)
            return 0;
    }
}
