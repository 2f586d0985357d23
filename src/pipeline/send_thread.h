#pragma once
// The classifier exchange: pairs the spectral and the RGB frame of each
// stretch of belt by their places (frame_pairing.h), sends both to the
// classifier over the named pipes, reads the two masks back and turns them
// into the valve map of that place. Every place yields exactly one map, in
// belt order: a place that cannot be classified (a frame lost or without
// data, the classifier absent, not ready or failing) yields an all-zero map
// at its place, which costs the classifier nothing. The padding owed by an
// earlier map still goes into that map.
//
// A classifier that is slow is waited for; it counts as gone only when it
// lets go of its pipe ends (or another reader takes a frame pipe), never for
// taking long. While it holds a pair, nothing more is written to it, and the
// frames that keep coming wait in the frame rings, which keep the freshest
// ones and turn older ones into entries without data. When more than
// late_after_pairs places wait behind the pair it holds (its map would come
// after its stretch passed the valves), that pair gets its zero map and so
// does every place after it as it comes, at the pace of the belt; the
// answer, when it comes, is read and not used. So what waits stays bounded, maps stay one
// per place and in order, and once the classifier answers again the next
// (freshest) pairs are classified.
//
// The spectral frame of the place the pairing takes next goes down its pipe
// while the camera fills it, so at its last line little is left to send;
// no other frame is sent ahead. Should that place be decided without it (its
// RGB frame lost, the run left) or its fill be given up, what was sent is
// finished with zeros and a zero RGB frame, and the classifier's answer to
// that pair is read and dropped: the place has its map from the pairing, an
// all-zero one, and no answer to a filled frame ever becomes a map.

#include "classifier_link.h"
#include "fifo_io.h"
#include "frame_pairing.h"
#include "frame_ring.h"
#include "latest_buffer.h"
#include "pair_budget.h"
#include "shared_exchange.h"
#include "slot_layer.h"
#include "valve_map.h"

#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// One valve map as it leaves the exchange, with the frame pair it came from;
// for whoever follows maps through the machine (the simulated plant's report).
struct ValveMapOrigin {
    uint64_t index = 0;             // maps emitted by this thread before this one
    PublishedFrame spectral;        // unset (slot -1, no tag) where the frame was lost
    PublishedFrame rgb;
    bool classified = false;        // false: the all-zero map of a place not classified
    const uint8_t* map = nullptr;   // valve_map_bytes, valid during the call
    int64_t place = 0;              // the place on the belt, from the run's start
    // The lower machine's slot it fires on, from the last "st", and the rows
    // the place's frames lie below the slot's start (slot_layer.h). A map
    // without the place's frames (frames unset) holds only rows owed by the
    // places before.
    int64_t slot = 0;
    int rows_moved = 0;
    uint64_t anchor = 0;            // which "st" its slots count from
    // The place's own map before it was laid (null where map holds none).
    const uint8_t* place_map = nullptr;
};

// Called on the exchange thread for every map, before the map is signalled,
// so it must be quick. Set it before any SendThread starts; left empty it
// costs one test per map.
extern std::function<void(const ValveMapOrigin&)> valve_map_hook;
// Called for every map signalled, in the same order, where it is taken to
// the lower machine: `of_ended_run` when it belonged to a run that ended and
// was not sent. Set before any SendThread starts.
extern std::function<void(bool of_ended_run)> valve_map_taken_hook;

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
    void send_thresholds(int spectral, int rgb) { link_.send_thresholds(spectral, rgb); }

    // The masks of the last completed exchange, for the display.
    LatestBuffer& mask_display() { return mask_display_; }
    LatestBuffer& mask_display_rgb() { return mask_display_rgb_; }

    // Both frame pipes are open to a classifier that has read its thresholds.
    bool classifier_connected() const { return connected_; }

    // The frame run a map signalled by send_valve_data belongs to, while
    // the map is intact (map_slots maps); none for memory not its own.
    std::optional<uint64_t> run_of_map(const uint8_t* map) const;
    // The same for the anchor its slot counts from (anchor_slots).
    std::optional<uint64_t> anchor_of_map(const uint8_t* map) const;

    // The lower machine was sent "st" again while frame run `run` goes on,
    // at `time_ns` (CLOCK_MONOTONIC): the maps that follow are laid on its
    // slots from where the encoder stood then, told from the cameras'
    // buffers around that time. Returns the anchor the maps laid so carry;
    // those laid before carry an older one and are not its.
    uint64_t anchor_slots(uint64_t run, int64_t time_ns);

    // Places given a map so far, and those among them that got a zero map.
    uint64_t pairs_handled() const { return pairs_handled_; }
    uint64_t zero_maps() const { return zero_maps_; }
    // Why the last zero map was given (empty before the first).
    std::string last_zero_cause() const;
    // Pairs answered after their zero map had been given.
    uint64_t pairs_answered_late() const { return pairs_answered_late_; }
    // Pairs the classifier answered whose answer made no map (given up, or
    // an answer that could not be trusted).
    uint64_t pairs_discarded() const { return pairs_discarded_; }
    // Spectral frames that went down their pipe while they were filled, as
    // the pair of their place; and whether one is being sent so now.
    uint64_t frames_streamed() const { return frames_streamed_; }
    bool streaming() const { return streaming_; }
    // Spectral frames sent while filled whose pair was finished with zeros.
    uint64_t streams_given_up() const { return streams_given_up_; }
    // The classifier has a pair and has not answered it yet.
    // So is a frame streamed that it does not take.
    bool holds_pair() const { return in_flight_ || stream_blocked_; }
    // The classifier takes longer a pair than the belt gives it (a model
    // over its time budget, pair_budget.h), as last told on the console.
    bool model_over_budget() const { return over_budget_; }

    // Places that may wait behind the pair the classifier holds before that
    // one is given up: its map would reach the lower machine after its
    // stretch passed the valves (valve_deadline.h). The panel sets it at
    // each start; 64 (14 s of belt) for an exchange run without one.
    std::atomic<int> late_after_pairs{64};

signals:
    void send_valve_data(uint8_t* spec_mask);
    void send_mask(char* buf);
    void send_mask_rgb(char* buf);

protected:
    void run() override;

private:
    bool create_pipes();
    // Between pairs: the link made, its loss noticed, thresholds written.
    void poll_link();
    // Follows the cameras into a new run, and lets go of frames of old ones.
    void follow_run();
    // What the ring of one camera has waiting, as the pairing sees it.
    CameraQueue queue_of(FrameRing& ring) const;
    PairDecision decide();
    PublishedFrame take(FrameRing& ring);
    // One decision of the pairing acted on; false when it waits for frames.
    bool step();
    // While the classifier is busy (a pair given up), a pair gets its zero map.
    void act_on(const PairDecision& d, bool classifier_busy);
    void wait_for_frames();
    void exchange_pair(const PublishedFrame& spectral, const PublishedFrame& rgb, int64_t place);
    // Hands a pair to the classifier: both frames down their pipes, less
    // what was streamed of the spectral one.
    IoResult write_frames(const PublishedFrame& spectral, const PublishedFrame& rgb);
    // The spectral frame of the next place, sent while it is filled; false
    // when there is none to send.
    bool stream_spectral();
    bool stream_is_of(const PublishedFrame& spectral, int64_t place) const;
    // Its place was decided without it, or its run was left.
    bool stream_spent() const;
    // What was sent is finished with zeros and the answer dropped.
    void give_up_stream();
    void end_stream();
    // While a given-up pair is answered: the decisions up to its place.
    void serve_places_up_to(int64_t place);
    // The masks into the display's back buffers; the map begun with the
    // spectral mask (null when given up meanwhile). False: no map from them.
    bool read_masks(uint8_t*& map);
    // The pair through shared memory (send_thread_shared.cpp): its notice
    // written, its answer taken; as the pipes, `answered` and `map` set.
    IoResult exchange_shared(const PublishedFrame& spectral, const PublishedFrame& rgb, uint8_t*& map,
                             bool& answered);
    // Whole: true. Cut short: what came is kept, the rest fires no valve.
    bool read_mask(int fd, uint8_t* mask, const char* name, size_t& got);
    uint8_t* begin_map(const uint8_t* mask);
    // Lays the place's map onto the lower machine's slots and signals each
    // slot map that is whole.
    void emit_map(const uint8_t* map, bool classified, const PublishedFrame& spectral, const PublishedFrame& rgb,
                  int64_t place);
    void signal_map(const uint8_t* map, bool classified, const PublishedFrame& spectral, const PublishedFrame& rgb,
                    int64_t place, const SlotLayer::Slot& slot, const uint8_t* place_map);
    void emit_zero_map(const std::string& why, const PublishedFrame& spectral, const PublishedFrame& rgb,
                       int64_t place);
    // Runs while a transfer waits for the classifier: notices a lost link,
    // gives up the held pair's map when too much waits behind it, and then
    // gives the places that come their zero maps.
    void while_waiting();
    void serve_places_while_busy();
    void note_classified();
    // Each answer timed against the belt's pace; a change is said once.
    void note_answer_time(std::chrono::steady_clock::time_point sent_at);
    // At most once a second; what the limit held back is told at the next
    // pair or pause, so the counts add up to every zero map.
    void report_zero_maps(bool at_once = false);
    void dump_pair(const PublishedFrame& spectral, const PublishedFrame& rgb);

    std::atomic<bool> stop_{false};
    // Set by a stop or a lost link: ends the transfer under way.
    std::atomic<bool> abort_{false};
    ClassifierLink link_{abort_};
    SharedExchange shared_;
    std::atomic<bool> connected_{false};

    FramePairing pairing_;
    uint64_t run_ = 0;
    bool run_known_ = false;

    // The pair the classifier holds.
    std::atomic<bool> in_flight_{false};
    int64_t in_flight_place_ = 0;
    PublishedFrame in_flight_spectral_;
    PublishedFrame in_flight_rgb_;
    bool map_given_ = false;   // its zero map went out: the classifier held it too long
    bool answer_untrusted_ = false;   // more than a mask came: its answer makes no map
    int whole_mask_fd_ = -1;          // a mask read whole whose pipe must stay quiet
    void check_whole_mask(int fd, const char* name);
    // The spectral frame streamed: its fill, its place, the bytes sent.
    struct Stream {
        bool active = false;
        FillWatch fill;
        int64_t place = 0;
        size_t sent = 0;
    };
    Stream stream_;
    uint64_t last_fill_looked_at_ = 0;
    bool answer_dropped_ = false;   // the pair in flight is one given up: its answer makes no map
    std::atomic<uint64_t> streams_given_up_{0};
    std::atomic<uint64_t> frames_streamed_{0};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> stream_blocked_{false};   // in a write of the stream
    WaitHook waiting_;
    bool in_wait_hook_ = false;
    bool slow_ = false;   // told that the classifier is slow, not yet that it caught up
    int in_step_ = 0;     // pairs classified in a row with nothing waiting behind
    uint64_t dropped_before_ = 0;
    PairBudget budget_;
    std::atomic<bool> over_budget_{false};

    LatestBuffer mask_display_;
    LatestBuffer mask_display_rgb_;
    ValveMapBuilder builder_;
    // Maps handed to the GUI thread stay intact until this many later maps.
    static constexpr int map_slots = 256;
    std::unique_ptr<uint8_t[]> maps_;
    int next_map_ = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> map_runs_;
    // Which of the map_slots maps `map` is; none for memory not its own.
    std::optional<size_t> map_slot_of(const uint8_t* map) const;
    // Where the next slot map is laid.
    uint8_t* next_map_buffer();
    // All zero, never written: the masks of a place not classified.
    std::unique_ptr<uint8_t[]> zeros_;
    bool padding_clamp_reported_ = false;
    SlotLayer layer_;
    // A place's map is built here, then laid onto the slot maps.
    std::unique_ptr<uint8_t[]> place_map_;
    std::unique_ptr<uint8_t[]> zero_place_map_;
    struct Anchor {
        uint64_t run = 0;
        int64_t time_ns = 0;
        uint64_t id = 0;
    };
    mutable std::mutex anchor_mutex_;
    std::optional<Anchor> pending_anchor_;
    uint64_t anchors_given_ = 0;
    uint64_t anchor_ = 0;      // the exchange thread's: the anchor maps are laid on now
    void follow_anchor();
    std::unique_ptr<std::atomic<uint64_t>[]> map_anchors_;

    std::atomic<uint64_t> pairs_handled_{0};
    std::atomic<uint64_t> zero_maps_{0};
    std::atomic<uint64_t> pairs_answered_late_{0};
    std::atomic<uint64_t> pairs_discarded_{0};
    mutable std::mutex cause_mutex_;
    std::string last_zero_cause_;
    std::map<std::string, uint64_t> unreported_zero_maps_;
    std::map<std::string, uint64_t> unreported_late_frames_;
    std::chrono::steady_clock::time_point last_zero_report_{};
    int file_index_ = 0;
    bool dump_failure_reported_ = false;
};
