#pragma once
// The classifier exchange: takes spectral frame n with RGB frame n, sends both
// to the classifier over the named pipes (each while it is still being
// filled, where it can), reads the two masks back and turns them into the
// valve map of that frame pair. Every pair yields exactly one
// map, in order: a pair that cannot be classified (a frame dropped, the
// classifier absent or failing) yields an all-zero map at its place. The
// padding owed by an earlier map still goes into that map.
//
// A classifier that is slow is waited for; it counts as gone only when its
// pipe ends are closed (end of file, EPIPE, a hang-up or error on a pipe),
// never for taking long. While it holds a pair, nothing more is written to
// it, and the frames that keep coming wait in the frame rings, which keep the
// freshest ones and turn older ones into dropped entries (zero maps at their
// places). When more than late_after_pairs pairs wait behind the pair it
// holds, that pair gets its zero map and so does every pair after it as it
// comes, at the pace of the belt; the answer, when it comes, is read and
// not used. So what waits stays bounded, maps stay one per pair and in
// order, and once the classifier answers again the next (freshest) pairs are
// classified.

#include "fill_stream.h"
#include "frame_ring.h"
#include "latest_buffer.h"
#include "valve_map.h"

#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// One valve map as it leaves the exchange, with the frame pair it came from;
// for whoever follows maps through the machine (the simulated plant's report).
struct ValveMapOrigin {
    uint64_t index = 0;             // maps emitted by this thread before this one
    PublishedFrame spectral;
    PublishedFrame rgb;
    bool classified = false;        // false: the all-zero map of a pair not classified
    const uint8_t* map = nullptr;   // valve_map_bytes, valid during the call
};

// Called on the exchange thread for every map, before the map is signalled,
// so it must be quick. Set it before any SendThread starts; left empty it
// costs one test per map.
extern std::function<void(const ValveMapOrigin&)> valve_map_hook;

class SendThread : public QThread {
    Q_OBJECT
public:
    explicit SendThread(QObject* parent = nullptr);
    ~SendThread() override;

    // Ends run() promptly wherever it waits, and joins it.
    void stop_and_wait();

    std::atomic<bool> save_enabled{false};

    // New thresholds from the settings page; written on the exchange's own
    // pipe ends between two frame pairs, never into a frame.
    void send_thresholds(int spectral, int rgb);

    // The masks of the last completed exchange, for the display.
    LatestBuffer& mask_display() { return mask_display_; }
    LatestBuffer& mask_display_rgb() { return mask_display_rgb_; }

    // Both frame pipes are open to a classifier and its thresholds sent.
    bool classifier_connected() const { return connected_; }

    // Frame pairs handled so far, and those among them that got a zero map.
    uint64_t pairs_handled() const { return pairs_handled_; }
    uint64_t zero_maps() const { return zero_maps_; }
    // Pairs the classifier answered that make no map: a frame cut short by
    // a stop, or one whose partner never came, went to it while it grew.
    uint64_t pairs_discarded() const { return pairs_discarded_; }
    // Pairs answered after their zero map had been given.
    uint64_t pairs_answered_late() const { return pairs_answered_late_; }
    // Pairs whose RGB frame went down its pipe while it was copied into its
    // slot, not after.
    uint64_t rgb_streamed() const { return rgb_streamed_; }

    // Pairs that may wait behind the one the classifier holds before that
    // one is given up: about 14 s of belt at the nominal line rate, so a
    // model's warm-up of several seconds is waited for, and the zero maps
    // that then go out at once stay a few MiB. Set before start().
    int late_after_pairs = 64;

signals:
    void send_valve_data(uint8_t* spec_mask);
    void send_mask(char* buf);
    void send_mask_rgb(char* buf);

protected:
    void run() override;

private:
    bool create_pipes();
    bool try_connect();
    void disconnect_classifier(const std::string& why);
    void write_pending_thresholds();
    bool write_threshold(int fd, int value, const char* label);
    // The pair's spectral frame, sent on as it is filled when it can be;
    // then its RGB frame of the same run, sent after it.
    bool obtain_spectral();
    bool obtain_rgb();
    bool take_rgb();
    void send_spectral();
    // Done, or the classifier is disconnected (unless the thread was stopped).
    bool frame_written(IoResult r);
    bool send_frame(int fd, const PublishedFrame& frame, size_t bytes);
    bool stream_failed(const StreamResult& s);
    void drop_spectral();
    // The classifier holds (part of) a pair whose map is not wanted: what it
    // still expects goes as zeros, and its masks are read and dropped.
    void discard_exchange(bool spectral_sent, bool rgb_sent);
    void finish_pair();
    bool classify();
    // Builds into the next map slot with the padding of the settings: the
    // spectral half first (begin_map, while the RGB mask is still read),
    // then the RGB half.
    uint8_t* build_map(const uint8_t* mask, const uint8_t* mask_rgb);
    uint8_t* begin_map(const uint8_t* mask);
    // `spectral_read` runs between the two masks.
    bool read_masks(uint8_t* spectral, uint8_t* rgb, const std::function<void()>& spectral_read = {});
    bool read_mask(int fd, uint8_t* mask, const char* name);
    void emit_map(const uint8_t* map, bool classified, const PublishedFrame& spectral, const PublishedFrame& rgb);
    void emit_zero_map(const char* why, const PublishedFrame& spectral, const PublishedFrame& rgb);
    void emit_zero_map(const char* why) { emit_zero_map(why, spectral_, rgb_); }
    // Runs while a transfer waits for the classifier: tells once that it is
    // slow, gives up the held pair's map when too much waits behind it, and
    // then gives the pairs that come their zero maps.
    void while_waiting();
    int pairs_waiting() const;
    void serve_waiting_pairs();
    void note_classified();
    // At most once a second; what the limit held back is told at the next
    // pair or pause, so the counts add up to every zero map.
    void report_zero_maps(bool at_once = false);
    void release_pair();
    void dump_pair();

    std::atomic<bool> stop_{false};
    int img_fd_ = -1;
    int rgb_fd_ = -1;
    std::atomic<bool> connected_{false};

    std::mutex threshold_mutex_;
    bool thresholds_pending_ = false;
    int pending_threshold_ = 0;
    int pending_threshold_rgb_ = 0;

    PublishedFrame spectral_;
    PublishedFrame rgb_;
    bool have_spectral_ = false;
    bool have_rgb_ = false;
    // Their bytes have gone to the classifier.
    bool spectral_sent_ = false;
    bool rgb_sent_ = false;
    // Fills sent whole while they grew, not yet taken (0: none).
    uint64_t streamed_spectral_ = 0;
    uint64_t streamed_rgb_ = 0;
    bool exchange_failed_ = false;
    // The pair taken is one that gets a map (both frames of one run).
    bool pair_complete_ = false;
    // Its map went out already: the classifier held it too long.
    bool map_given_ = false;
    // Pairs taken while the classifier held one, not yet given their map.
    std::optional<PublishedFrame> waiting_spectral_;
    std::optional<PublishedFrame> waiting_rgb_;
    WaitHook waiting_;
    bool in_wait_hook_ = false;
    bool slow_ = false;   // told that the classifier is slow, not yet that it caught up
    int in_step_ = 0;     // pairs classified in a row with nothing waiting behind
    uint64_t dropped_before_ = 0;

    LatestBuffer mask_display_;
    LatestBuffer mask_display_rgb_;
    ValveMapBuilder builder_;
    // Maps handed to the GUI thread stay intact until this many later maps.
    static constexpr int map_slots = 256;
    std::unique_ptr<uint8_t[]> maps_;
    int next_map_ = 0;
    // All zero, never written: the masks of a pair not classified, and its
    // map when no padding is owed (such maps take no slot).
    std::unique_ptr<uint8_t[]> zeros_;
    bool padding_clamp_reported_ = false;

    std::atomic<uint64_t> pairs_handled_{0};
    std::atomic<uint64_t> zero_maps_{0};
    std::atomic<uint64_t> pairs_discarded_{0};
    std::atomic<uint64_t> pairs_answered_late_{0};
    std::atomic<uint64_t> rgb_streamed_{0};
    uint64_t unreported_zero_maps_ = 0;
    const char* unreported_why_ = "";
    std::chrono::steady_clock::time_point last_zero_report_{};
    int file_index_ = 0;
    bool dump_failure_reported_ = false;
};
