#include "shared_exchange.h"

#include "threads/console.h"
#include "fifo_io.h"
#include "settings/plant.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr size_t mask_area_bytes = size_t(2) << 20;
constexpr int notice_write_ms = 5000;
// A classifier asks as soon as it has read its thresholds; the first pair of
// a link waits this long for it, once, so a pipe classifier loses no more.
constexpr int request_grace_ms = 100;

}  // namespace

SharedExchange::~SharedExchange()
{
    drop();
}

void SharedExchange::close_listen()
{
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    listen_fd_ = -1;
    request_.clear();
}

void SharedExchange::drop()
{
    close_listen();
    if (active_)
        console_line(">>> shared frames end with the classifier's link >>>");
    active_ = false;
    masks_.reset();
}

void SharedExchange::poll(bool linked, bool ready, uint64_t links_made, int img_fd, SharedArea* spectral,
                          SharedArea* rgb, const std::atomic<bool>& stop)
{
    if (!linked || links_made != links_made_) {
        drop();
        links_made_ = links_made;
        grace_given_ = false;
    }
    img_fd_ = img_fd;
    spectral_ = spectral;
    rgb_ = rgb;
    // A machine without shared frames listens for nothing: its pipes stay
    // exactly as they were.
    if (!linked || !ready || active_ || !spectral || !rgb)
        return;
    if (listen_fd_ < 0) {
        listen_fd_ = open_fifo_reader(plant.mask_fifo);
        if (!grace_given_) {
            grace_given_ = true;
            grace_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_grace_ms);
        }
    }
    check_request(stop);
}

void SharedExchange::before_pair(const std::atomic<bool>& stop)
{
    if (listen_fd_ < 0)
        return;
    for (;;) {
        check_request(stop);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_until_ -
                                                                                std::chrono::steady_clock::now());
        if (active_ || left.count() <= 0 || stop || listen_fd_ < 0)
            break;
        pollfd pfd{listen_fd_, POLLIN, 0};
        ::poll(&pfd, 1, int(std::min<int64_t>(left.count(), 5)));
    }
    close_listen();
}

void SharedExchange::check_request(const std::atomic<bool>& stop)
{
    if (listen_fd_ < 0)
        return;
    char buf[shared_note_max];
    ssize_t n;
    while ((n = ::read(listen_fd_, buf, sizeof buf)) > 0) {
        request_.append(buf, size_t(n));
        if (request_.size() > shared_note_max)
            break;
    }
    const size_t end = request_.find('\n');
    if (end == std::string::npos && request_.size() <= shared_note_max)
        return;
    const std::string line = request_.substr(0, end == std::string::npos ? request_.size() : end + 1);
    const bool asked = is_shared_request(line) && request_.size() == line.size();
    request_.clear();
    if (asked) {
        close_listen();
        activate(stop);
    } else if (!stray_said_) {
        stray_said_ = true;
        console_line("*** bytes on " + plant.mask_fifo + " between two pairs that ask for nothing known; "
                     "they are dropped ***");
    }
}

void SharedExchange::activate(const std::atomic<bool>& stop)
{
    if (!spectral_ || !rgb_) {
        if (!refusal_said_)
            console_line("*** the classifier asks for shared frames, but the frames are in private memory; "
                         "they go through the pipes ***");
        refusal_said_ = true;
        return;
    }
    masks_ = std::make_unique<SharedArea>(shared_frames_dir, mask_area_bytes, 0660);
    SharedLinkNotice notice;
    if (masks_->ok()) {
        notice.spectral_file = spectral_->name();
        notice.rgb_file = rgb_->name();
        notice.mask_file = masks_->name();
    }
    notice.spectral_bytes = spectral_->size();
    notice.rgb_bytes = rgb_->size();
    std::string why = !masks_->ok() ? masks_->error()
                      : notice.spectral_file.empty() ? spectral_->error()
                      : notice.rgb_file.empty()      ? rgb_->error()
                      : notice.mask_file.empty()     ? masks_->error()
                                                     : "";
    if (why.empty()) {
        const std::string text = link_notice_text(notice);
        if (write_fully(img_fd_, text.data(), text.size(), stop, notice_write_ms) != IoResult::done)
            why = "the notice could not be written";
    }
    if (!why.empty()) {
        console_line("*** shared frames cannot be offered (" + why + "); frames go through the pipes ***");
        masks_.reset();
        return;
    }
    active_ = true;
    console_line(">>> the classifier reads its frames in shared memory >>>");
}

std::string SharedExchange::pair_notice(uint64_t seq, const uint8_t* spectral, size_t spectral_bytes,
                                        const uint8_t* rgb, size_t rgb_bytes, std::string& why) const
{
    auto s = spectral_ ? spectral_->offset_of(spectral, spectral_bytes) : std::nullopt;
    auto r = rgb_ ? rgb_->offset_of(rgb, rgb_bytes) : std::nullopt;
    if (!s || !r) {
        why = std::string("the ") + (!s ? "spectral" : "RGB") + " frame is not in shared memory";
        return {};
    }
    return pair_notice_text({seq, *s, *r});
}

void SharedExchange::answered()
{
    if (masks_)
        masks_->unname();
}
