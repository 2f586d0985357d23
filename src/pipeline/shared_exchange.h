#pragma once
// The link's side of the shared-memory exchange (formats in shared_frames.h):
// listens for a classifier's request between pairs, hands it the frame files
// and a mask file of its own once, and words the notice of each pair. Lost
// with the link: a classifier linked anew asks again, and gets a new mask
// file. Runs on the exchange thread only.

#include "shared_frames.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class SharedExchange {
public:
    SharedExchange() = default;
    ~SharedExchange();
    SharedExchange(const SharedExchange&) = delete;
    SharedExchange& operator=(const SharedExchange&) = delete;

    // Between pairs, after the link's own poll: `links_made` tells a new link
    // (which the shared mode never outlives). Takes a request once the link
    // is ready and answers it with the link notice on `img_fd`.
    void poll(bool linked, bool ready, uint64_t links_made, int img_fd, SharedArea* spectral, SharedArea* rgb,
              const std::atomic<bool>& stop);
    // Right before a pair: a request already sent is still taken (the
    // first pair of a link waits a moment for one), then the listening end
    // is let go, so a mask of the pair never meets it.
    void before_pair(const std::atomic<bool>& stop);

    bool active() const { return active_; }
    // The notice of a pair whose frames are at `spectral` and `rgb`; empty
    // (and `why` said) when a frame lies outside the shared memory.
    std::string pair_notice(uint64_t seq, const uint8_t* spectral, size_t spectral_bytes, const uint8_t* rgb,
                            size_t rgb_bytes, std::string& why) const;
    // The masks the classifier wrote: spectral, then RGB.
    const uint8_t* masks() const { return masks_ ? masks_->base() : nullptr; }
    // The classifier answered a pair: it has the mask file open, so its name goes.
    void answered();
    // Pairs numbered over the program's life.
    uint64_t next_seq() { return ++seq_; }

private:
    void check_request(const std::atomic<bool>& stop);
    void activate(const std::atomic<bool>& stop);
    void drop();
    void close_listen();

    bool active_ = false;
    uint64_t links_made_ = 0;
    int img_fd_ = -1;
    int listen_fd_ = -1;
    bool grace_given_ = false;
    std::chrono::steady_clock::time_point grace_until_{};
    std::string request_;
    SharedArea* spectral_ = nullptr;
    SharedArea* rgb_ = nullptr;
    std::unique_ptr<SharedArea> masks_;
    uint64_t seq_ = 0;
    bool refusal_said_ = false;
    bool stray_said_ = false;
};
