#pragma once
// The exchange's link to the classifier over the two frame pipes: made when a
// classifier opens them, with both thresholds first; ready for frames only
// once the classifier has read them, however long it takes to start reading;
// lost the moment a reader lets go of a frame pipe or another opens one (a
// restarted classifier, or a stranger taking frame bytes), whether the
// exchange is writing, reading masks or idle. A lost link is made anew:
// on the same pipe ends when the pipes hold nothing (a classifier restarted
// at once may already have opened them: it gets its thresholds first), from
// closed ends otherwise, so what the old link left never reaches the new.
// A classifier that kept its ends while a stranger came and went (an admin's
// cat of a frame pipe) never opens them again: once every reader that came
// has gone, the link resumes with it at the next pair, thresholds first.

#include <atomic>
#include <chrono>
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
    // `readers_changed_only`: the loss was a reader coming or going.
    void lose(const std::string& why, bool readers_changed_only = false);
    // Checks for a loss only (cheap: for the waits inside a transfer).
    // True when the link is not up.
    bool check_lost();

    // Thresholds written to a classifier on both pipes.
    bool linked() const { return state_ == State::linking || state_ == State::ready; }
    // Linked, and every threshold written has been read.
    bool ready() const { return state_ == State::ready; }
    int img_fd() const { return img_fd_; }
    // Links made so far: a new one is another classifier (or the same anew).
    uint64_t links_made() const { return links_made_; }
    int rgb_fd() const { return rgb_fd_; }

    // From any thread: written between two pairs, like those of the link.
    void send_thresholds(int spectral, int rgb);
    // Writes thresholds the settings page sent, when ready and between pairs.
    void write_pending_thresholds();

private:
    enum class State {
        down,        // no write end of ours
        relinking,   // our ends kept, empty: waiting for a new reader on both
        linking,     // thresholds written, not yet read
        ready,
    };
    bool connect();
    void start_watch();
    bool write_thresholds(int spectral, int rgb, bool from_link);
    // Reads the watch; true when a reader let go or (once linked) came.
    bool readers_changed();
    void close_all();

    const std::atomic<bool>& stop_;
    State state_ = State::down;
    uint64_t links_made_ = 0;
    int img_fd_ = -1;
    int rgb_fd_ = -1;
    int watch_fd_ = -1;   // inotify on both frame pipes while our ends are open
    int img_wd_ = -1;
    int rgb_wd_ = -1;
    // While relinking: a reader opened the pipe since the loss.
    bool img_reopened_ = false;
    bool rgb_reopened_ = false;
    // Opens less closes of each frame pipe since the link was ready (the
    // classifier's own opens are told by then); 0 after the loss: the
    // readers are those of the link.
    int img_net_ = 0;
    int rgb_net_ = 0;
    bool counted_ = false;   // the counts start at a ready link
    // A reader beyond the link's that stays is said once, after a while.
    std::chrono::steady_clock::time_point lost_at_{};
    bool holder_said_ = false;

    std::mutex threshold_mutex_;
    bool thresholds_pending_ = false;
    int pending_spectral_ = 0;
    int pending_rgb_ = 0;
};
