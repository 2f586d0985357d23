#pragma once
// Preallocated frame slots moved between a producer (a capture thread) and the
// classifier exchange, so a published frame is handed over whole and never
// overwritten while it is read. The producer fills a free slot and publishes
// it with the next sequence number of the run; the exchange takes frames in
// order and releases them; the display may pin the newest frame while it draws
// it. What waits is capped by the slots: when a frame starts and no slot is
// free, the oldest waiting frame that only the queue holds gives up its data
// and stays in the sequence as a dropped entry, so the freshest frames are
// the ones kept and the sequence still has one entry per frame of the belt
// (the all-zero valve map of a dropped frame keeps every later map in its
// place). Only when every slot is held elsewhere is the new frame itself
// dropped.
//
// The exchange may also send on the frame being filled while it grows: the
// producer tells how much of it is final, and the slot is held for the
// watcher until it lets go, so it is never reused while it is read.
//
// A producer whose frames arrive whole may have them written in place
// instead: the ring lends it slots beyond those its frames may hold (a camera
// buffer attached to each), and a lent slot that comes back filled is
// published as it is, never copied. The cap on what frames hold is the same.

#include "shared_frames.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Where a frame came from, for whoever follows frames through the pipeline
// (the simulated plant places each valve map on the belt by it): the camera's
// block IDs of the frame's first and last buffer, and when the last one was
// taken from the stream (CLOCK_MONOTONIC ns). All zero when nobody tags.
struct FrameTag {
    uint64_t first_block = 0;
    uint64_t last_block = 0;
    int64_t last_ns = 0;
    // The frame's place on the belt: frames from the run's start as the
    // camera counted them (-1: not placed), and whether the camera began
    // counting anew with it.
    int64_t place = -1;
    bool renumbered = false;
    // Where its first line lies on the encoder, in pulses from the run's
    // start (start_known false: only its place is known).
    int64_t start = 0;
    bool start_known = false;
    // The camera lost the frame (bad or short buffers): an entry without
    // data that keeps the frame's place.
    bool lost = false;
};

struct PublishedFrame {
    int slot = -1;             // -1: dropped, no data
    const uint8_t* data = nullptr;
    uint64_t sequence = 0;     // 0, 1, 2 ... from the start of the run
    uint64_t run = 0;          // which run the frame belongs to
    uint64_t fill = 0;         // the fill it came from: fills counted over the ring's life
    FrameTag tag;              // also for a dropped frame
    bool dropped() const { return slot < 0; }
};

// A frame while it is being filled, as its watcher sees it.
struct FillWatch {
    uint64_t serial = 0;       // equals PublishedFrame::fill once published
    uint64_t run = 0;
    int64_t place = -1;        // the place it is filled for (its sequence when not placed)
    bool renumbered = false;
    const uint8_t* data = nullptr;
    int slot = -1;
};

class FrameRing {
public:
    // At most slot_count frames hold data; lendable_slots more may be lent.
    FrameRing(size_t slot_bytes, int slot_count, int lendable_slots = 0);

    size_t slot_bytes() const { return slot_bytes_; }
    // The memory of each slot: slot_bytes and a page more, for a source that
    // needs room beyond the frame.
    size_t slot_capacity() const { return slot_bytes_ + slot_margin; }
    // The slots' memory when it is shared (shared_frames_dir), else null.
    SharedArea* shared_area() const { return shared_.get(); }

    // Producer side (one thread). fill_buffer() is where the next frame is
    // assembled; it is a scratch area when no slot was free at its start.
    uint8_t* fill_buffer();
    // Writes every free slot once, on the producer's thread at the start of
    // a run, so the first frames are copied into memory that is in use, not
    // into pages written long ago (the first copy is otherwise several times
    // slower). Slots that hold a frame are left alone.
    void warm_free_slots();
    // Hands the filled buffer over; returns the published frame's entry.
    PublishedFrame publish();
    // Abandons a partly filled frame (acquisition stopped mid-frame).
    void abandon_fill();

    // Lent slots (producer side). A free slot for the producer's source to
    // write a frame into, or nullptr when as many as may be are lent.
    uint8_t* lend_slot();
    // Whether `data` is the start of a slot lent now.
    bool is_lent(const uint8_t* data) const;
    // The lent slot at `data` holds a whole frame (tagged as a fill is) and
    // is published; if frames then hold more than slot_count slots, the
    // oldest that only the queue holds is dropped, or else this one.
    PublishedFrame publish_lent(const uint8_t* data);
    // The lent slot at `data` comes back unused (its source is gone).
    void return_lent(const uint8_t* data);
    // Notes a buffer that goes into the frame being filled; the frame is
    // published with the tag. Producer thread only: no lock, a few stores.
    void tag_fill(uint64_t block_id, int64_t time_ns, bool first_of_frame)
    {
        if (first_of_frame)
            fill_tag_.first_block = block_id;
        fill_tag_.last_block = block_id;
        fill_tag_.last_ns = time_ns;
    }

    // A frame the camera lost, at `place`: published as an entry without
    // data, so its place is known at once (not counted as dropped).
    PublishedFrame publish_lost(int64_t place);
    // The place of the frame being filled (producer thread, as tag_fill).
    void place_fill(int64_t place, bool renumbered, std::optional<int64_t> start = std::nullopt)
    {
        fill_tag_.place = place;
        fill_tag_.renumbered = renumbered;
        fill_tag_.start = start.value_or(0);
        fill_tag_.start_known = start.has_value();
    }

    // The first `bytes` of the fill buffer are final; `place` and
    // `renumbered` as place_fill() will give them (place -1: not placed).
    // Producer thread, once per piece of the frame.
    void note_filled(size_t bytes, int64_t place, bool renumbered);

    // Watcher side (the consumer's thread, one watch at a time).
    enum class FillState { filling, published, given_up };
    // The fill under way when it fills a slot and has final bytes; its slot
    // is held until end_watch().
    bool watch_fill(FillWatch& fill);
    // Where the watched fill stands; `filled`: its bytes final so far.
    FillState fill_state(const FillWatch& fill, size_t& filled) const;
    // Until the watched fill has at least `bytes` final or has ended, at
    // most timeout_ms.
    void wait_fill(const FillWatch& fill, size_t bytes, int timeout_ms) const;
    void end_watch(const FillWatch& fill);

    // Consumer side. take() returns the oldest published frame, or a frame
    // with sequence and data unset when none is waiting.
    bool take(PublishedFrame& frame);
    // The oldest published frame, left waiting.
    bool peek(PublishedFrame& frame) const;
    // Until a published frame waits, at most timeout_ms; also ends when a
    // fill later than `fill_after` has final bytes (watch_fill() would see it).
    bool wait_published(int timeout_ms, uint64_t fill_after = UINT64_MAX) const;
    // The place of the newest frame published in this run (-1: none yet);
    // a frame nobody placed has its sequence number for a place.
    int64_t newest_place() const;
    void release(const PublishedFrame& frame);

    // How many wait_published() calls are waiting now.
    int publish_waiters() const;

    // Display side: the newest published frame with data, pinned until
    // unpin(); false when there is none.
    bool pin_newest(PublishedFrame& frame);
    void unpin(const PublishedFrame& frame);

    // The producer stopped (acquisition ended): no more frames of this run
    // unless it starts filling again.
    void close_run();
    // No frame of `run` is waiting, being filled or still to come.
    bool run_over(uint64_t run) const;

    // A new run: frames still waiting are released, numbering starts at 0.
    // The run takes the number given when it is beyond the last one (so
    // rings begun together number their runs alike), else the next.
    // Returns how many waiting frames were discarded.
    int begin_run(uint64_t run = 0);

    uint64_t dropped_count() const;
    // Frames published over the ring's life, dropped ones included.
    uint64_t published_count() const;
    int waiting_count() const;

private:
    static constexpr size_t slot_margin = 4096;

    int take_free_slot_locked();
    int lent_slot_locked(const uint8_t* data) const;
    int held_slots_locked() const;
    PublishedFrame enqueue_locked(int slot);
    int reclaim_oldest_locked();
    void choose_fill_slot_locked();
    void return_slot_locked(int slot);
    void end_fill_locked(FillState state);

    const size_t slot_bytes_;
    std::vector<std::unique_ptr<uint8_t[]>> slots_;
    std::unique_ptr<SharedArea> shared_;   // the slots' memory instead, when shared
    std::vector<uint8_t*> slot_at_;
    std::unique_ptr<uint8_t[]> scratch_;
    std::vector<int> users_;   // per slot: 0 free, else holders (filling, queue, pins, a lender)
    std::vector<bool> lent_;   // per slot: lent to the producer's source
    const int frame_slots_;    // the most slots frames may hold
    const int lendable_slots_;
    std::deque<PublishedFrame> waiting_;

    mutable std::mutex mutex_;
    int filling_ = -2;         // slot being filled, -1 scratch, -2 none chosen yet
    uint64_t next_sequence_ = 0;
    uint64_t run_ = 0;
    uint64_t dropped_ = 0;
    uint64_t published_ = 0;
    PublishedFrame newest_;
    int64_t newest_place_ = -1;
    uint64_t fill_serial_ = 0; // counts the fills begun
    mutable int publish_waiters_ = 0;
    bool closed_ = false;
    mutable std::condition_variable frame_published_;
    FrameTag fill_tag_;        // the producer's alone
    // The fill under way as note_filled() told it, and the watched one.
    size_t filled_ = 0;
    int64_t filled_place_ = -1;
    bool filled_renumbered_ = false;
    uint64_t watched_ = 0;     // serial, 0: none
    FillState watched_state_ = FillState::filling;
    mutable size_t fill_wanted_ = 0;
    mutable int fill_waiters_ = 0;
    mutable std::condition_variable fill_changed_;
};
