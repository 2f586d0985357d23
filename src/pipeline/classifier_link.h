#pragma once
// The exchange's link to the classifier over the two frame pipes: made when a
// classifier opens them, with both thresholds first; ready for frames only
// once the classifier has read them, however long it takes to start reading;
// lost the moment a reader lets go of a frame pipe or another opens one (a
// restarted classifier, or a stranger taking frame bytes), whether the
// exchange is writing, reading masks or idle. A lost link is made anew from
// the start, and what the old one left in a pipe never reaches the new one.

#include <atomic>
#include <mutex>
#include <string>

class ClassifierLink {
public:
    explicit ClassifierLink(const std::atomic<bool>& stop) : stop_(stop) {}
    ~ClassifierLink();
    ClassifierLink(const ClassifierLink&) = delete;
    ClassifierLink& operator=(const ClassifierLink&) = delete;

    // One step, never blocking for long: links when a classifier is there
    // and the link is down, tells when its thresholds have been read, and
    // notices a loss. Call it between pairs and while waiting.
    void poll();
    // The classifier went away or misbehaved: the link is made anew.
    void lose(const std::string& why);
    // Checks for a loss only (cheap: for the waits inside a transfer).
    bool check_lost();

    bool linked() const { return img_fd_ >= 0 && rgb_fd_ >= 0; }
    // Linked, and every threshold written has been read.
    bool ready() const { return linked() && !thresholds_unread_; }
    int img_fd() const { return img_fd_; }
    int rgb_fd() const { return rgb_fd_; }

    // From any thread: written between two pairs, like those of the link.
    void send_thresholds(int spectral, int rgb);
    // Writes thresholds the settings page sent, when linked and between pairs.
    void write_pending_thresholds();

private:
    bool connect();
    bool write_thresholds(int spectral, int rgb, bool from_link);
    bool reader_changed();
    void close_all();

    const std::atomic<bool>& stop_;
    int img_fd_ = -1;
    int rgb_fd_ = -1;
    int watch_fd_ = -1;   // inotify on both frame pipes while linked
    bool thresholds_unread_ = false;

    std::mutex threshold_mutex_;
    bool thresholds_pending_ = false;
    int pending_spectral_ = 0;
    int pending_rgb_ = 0;
};
