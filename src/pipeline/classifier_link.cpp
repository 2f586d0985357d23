#include "classifier_link.h"

#include "threads/console.h"
#include "fifo_io.h"
#include "settings/plant.h"
#include "settings/parameter.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int pipe_bytes = 1 << 20;
constexpr int threshold_write_ms = 5000;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int queued_bytes(int fd)
{
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : 0;
}

// No reader holds the write end's pipe any more.
bool reader_gone(int fd)
{
    pollfd pfd{fd, 0, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace

ClassifierLink::~ClassifierLink()
{
    close_all();
}

void ClassifierLink::close_all()
{
    counted_ = false;
    close_fd(img_fd_);
    close_fd(rgb_fd_);
    close_fd(watch_fd_);
    img_wd_ = rgb_wd_ = -1;
    state_ = State::down;
}

void ClassifierLink::start_watch()
{
    close_fd(watch_fd_);
    watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0)
        return;   // the write ends' errors still tell a reader gone
    img_wd_ = ::inotify_add_watch(watch_fd_, plant.img_fifo.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE);
    rgb_wd_ = ::inotify_add_watch(watch_fd_, plant.rgb_fifo.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE);
}

bool ClassifierLink::connect()
{
    // Before any end is ours: what a lost link left in a pipe is dropped
    // here, never read by the next classifier as the start of its stream.
    if (img_fd_ < 0) {
        discard_left_bytes(plant.img_fifo);
        img_fd_ = try_open_fifo_writer(plant.img_fifo);
        if (img_fd_ < 0)
            return false;
    }
    if (rgb_fd_ < 0) {
        discard_left_bytes(plant.rgb_fifo);
        rgb_fd_ = try_open_fifo_writer(plant.rgb_fifo);
        if (rgb_fd_ < 0) {
            if (reader_gone(img_fd_))
                close_fd(img_fd_);   // the classifier went before it opened the second
            return false;
        }
    }
    grow_pipe(img_fd_, pipe_bytes);
    grow_pipe(rgb_fd_, pipe_bytes);
    // From now on a reader that comes or goes on a frame pipe is another
    // classifier than the one linked.
    start_watch();
    return true;
}

bool ClassifierLink::write_thresholds(int spectral, int rgb, bool from_link)
{
    const std::pair<int, int> texts[] = {{img_fd_, spectral}, {rgb_fd_, rgb}};
    for (const auto& [fd, value] : texts) {
        const std::string text = std::to_string(value);
        if (write_fully(fd, text.data(), text.size(), stop_, threshold_write_ms) != IoResult::done)
            return false;
        if (!from_link)
            console_line("threshold send success  " + text);
        else
            console_line(std::string(">>> ") + (fd == img_fd_ ? "spec" : "rgb") + " threshold " + text +
                         " send to python");
    }
    // No frame byte may share a read with a threshold text.
    state_ = State::linking;
    if (from_link)
        ++links_made_;
    return true;
}

void ClassifierLink::poll()
{
    if (state_ == State::down) {
        if (!connect())
            return;
        state_ = State::relinking;
        img_reopened_ = rgb_reopened_ = true;   // the readers the opens found
    }
    if (state_ == State::relinking) {
        readers_changed();
        // Counted from a ready link: as many readers as it had (a stranger
        // gone again, or a classifier that went and came back). Otherwise a
        // reader that opened each pipe since the loss.
        const bool back = counted_ ? img_net_ == 0 && rgb_net_ == 0 : img_reopened_ && rgb_reopened_;
        if (counted_ && (img_net_ > 0 || rgb_net_ > 0) && !holder_said_ &&
            std::chrono::steady_clock::now() - lost_at_ > std::chrono::seconds(2)) {
            holder_said_ = true;
            console_line("*** another reader holds " + (img_net_ > 0 ? plant.img_fifo : plant.rgb_fifo) +
                         ": no frame goes to the classifier until it lets go ***");
        }
        if (!back || reader_gone(img_fd_) || reader_gone(rgb_fd_))
            return;
        {
            // What the settings page sent while no classifier was there is
            // superseded by the values sent now.
            std::lock_guard<std::mutex> lock(threshold_mutex_);
            thresholds_pending_ = false;
        }
        if (!write_thresholds(file_threshold, file_threshold_rgb, true)) {
            lose("it went away while the thresholds were sent");
            return;
        }
    }
    if (check_lost())
        return;
    if (state_ == State::linking && queued_bytes(img_fd_) == 0 && queued_bytes(rgb_fd_) == 0) {
        // The events of the classifier's opens came before its reads.
        if (!check_lost()) {
            state_ = State::ready;
            img_net_ = rgb_net_ = 0;
            counted_ = true;
        }
    }
}

bool ClassifierLink::readers_changed()
{
    if (watch_fd_ < 0)
        return false;
    alignas(inotify_event) char events[4096];
    bool changed = false;
    ssize_t n;
    while ((n = ::read(watch_fd_, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            bool& reopened = e->wd == img_wd_ ? img_reopened_ : rgb_reopened_;
            int& net = e->wd == img_wd_ ? img_net_ : rgb_net_;
            if (e->mask & IN_CLOSE_NOWRITE) {
                changed = true;
                reopened = false;
                --net;
            } else if (e->mask & IN_CLOSE_WRITE) {
                --net;   // a writer that came and went; its open was counted
            } else if (e->mask & IN_OPEN) {
                reopened = true;
                ++net;
                // The classifier's own opens may be told after its first read
                // is possible; once it has read its thresholds they are done.
                changed = changed || state_ == State::ready;
            }
        }
    }
    return changed;
}

bool ClassifierLink::check_lost()
{
    if (!linked())
        return true;
    if (readers_changed()) {
        lose("a reader let go of a frame pipe or another opened one", true);
        return true;
    }
    if (reader_gone(img_fd_) || reader_gone(rgb_fd_)) {
        lose("it closed the frame pipes", true);
        return true;
    }
    return false;
}

void ClassifierLink::lose(const std::string& why, bool readers_changed_only)
{
    if (!linked()) {
        if (state_ != State::relinking)
            close_all();
        return;
    }
    console_line("*** classifier link lost: " + why + "; waiting for the classifier again ***");
    // A classifier gone with nothing left in the pipes: the next one may
    // take these ends (the watch tells when it has), and gets its
    // thresholds before anything else. One still there that misbehaved, or
    // bytes left over: the ends are closed, so it sees the end of the link.
    if (readers_changed_only && watch_fd_ >= 0 && queued_bytes(img_fd_) == 0 && queued_bytes(rgb_fd_) == 0) {
        state_ = State::relinking;
        lost_at_ = std::chrono::steady_clock::now();
        holder_said_ = false;
        if (reader_gone(img_fd_))
            img_reopened_ = false;
        if (reader_gone(rgb_fd_))
            rgb_reopened_ = false;
        return;
    }
    close_all();
}

void ClassifierLink::send_thresholds(int spectral, int rgb)
{
    std::lock_guard<std::mutex> lock(threshold_mutex_);
    pending_spectral_ = spectral;
    pending_rgb_ = rgb;
    thresholds_pending_ = true;
}

void ClassifierLink::write_pending_thresholds()
{
    int spectral, rgb;
    {
        std::lock_guard<std::mutex> lock(threshold_mutex_);
        if (!thresholds_pending_ || !ready())
            return;
        thresholds_pending_ = false;
        spectral = pending_spectral_;
        rgb = pending_rgb_;
    }
    if (!write_thresholds(spectral, rgb, false))
        lose("it went away while thresholds were sent");
}
