#pragma once
// The optional shared-memory exchange: a classifier that asks for it reads
// each pair's frames where the frame rings keep them, and writes its masks
// into an area of its link, instead of taking the bytes through the pipes.
//
// What passes on the pipes, each a short line of text:
//   classifier -> program, on the spectral mask pipe, between two pairs:
//       "shared-frames 1\n"
//   (asked again by a classifier that kept its ends when both thresholds
//   come anew: a link resumed with it, or the settings page, where nobody
//   listens and the pairs' notices go on)
//   program -> classifier, on the spectral frame pipe, once per link:
//       "shared 1 SPECTRAL_FILE SPECTRAL_BYTES RGB_FILE RGB_BYTES MASK_FILE\n"
//   program -> classifier, on the spectral frame pipe, per pair:
//       "pair SEQ SPECTRAL_OFFSET RGB_OFFSET\n"
//   classifier -> program, on the spectral mask pipe, per pair, once both
//   masks are in the mask file (spectral at 0, RGB at 1 MiB):
//       "done SEQ\n"
// The frame files are the rings' memory (mode 0640: the classifier may read
// them, never write the frames the display and the archive also read); the
// mask file is the link's own (0660), made anew at each link, so nothing a
// classifier of an earlier link still writes reaches the next one. Names are
// fresh, never one that exists, in the directory for shared memory; the mask
// file's is removed once the classifier has opened it (its first answer) or
// the link is gone, the frame files' when the program ends. SEQ counts pairs over the program's life: an answer of an
// earlier pair or link never matches the one awaited.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// -- formats (pure) ------------------------------------------------------

constexpr size_t shared_note_max = 512;
constexpr int shared_version = 1;

std::string shared_request_text();
bool is_shared_request(const std::string& text);

struct SharedLinkNotice {
    std::string spectral_file;
    uint64_t spectral_bytes = 0;
    std::string rgb_file;
    uint64_t rgb_bytes = 0;
    std::string mask_file;
};
std::string link_notice_text(const SharedLinkNotice& notice);
std::optional<SharedLinkNotice> parse_link_notice(const std::string& text);

struct SharedPairNotice {
    uint64_t seq = 0;
    uint64_t spectral_offset = 0;
    uint64_t rgb_offset = 0;
};
std::string pair_notice_text(const SharedPairNotice& notice);
std::optional<SharedPairNotice> parse_pair_notice(const std::string& text);

std::string done_note_text(uint64_t seq);
// The pair's sequence number, when the text is one whole done note.
std::optional<uint64_t> parse_done_note(const std::string& text);

// -- memory ----------------------------------------------------------------

// One mapped area of shared memory in a file without a name until it is
// given one (O_TMPFILE), so it can be made at start and named only when a
// classifier asks.
class SharedArea {
public:
    // Fails (ok() false, error() says why) where the directory takes no
    // such file; the caller falls back to private memory.
    SharedArea(const std::string& directory, size_t bytes, unsigned mode);
    ~SharedArea();
    SharedArea(const SharedArea&) = delete;
    SharedArea& operator=(const SharedArea&) = delete;

    bool ok() const { return base_ != nullptr; }
    const std::string& error() const { return error_; }
    uint8_t* base() const { return base_; }
    size_t size() const { return bytes_; }
    // Offset of `p` in the area, none when it lies outside.
    std::optional<uint64_t> offset_of(const void* p, size_t length) const;

    // Gives the file a fresh name in its directory (never one that exists),
    // once in its life (the system links such a file once only); the name
    // given is returned again while it stands. Empty on failure (error()
    // says why). A name still given when the program ends is removed.
    std::string name();
    // Removes the name given, if any; the memory stays.
    void unname();

private:
    std::string directory_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
    size_t bytes_ = 0;
    std::string path_;
    bool named_once_ = false;
    std::string error_;
};

// Where frame rings put their slots: a directory on a memory file system
// (/dev/shm), or empty for private memory (the default: no classifier may
// then ask for shared frames). Set before the rings are made.
extern std::string shared_frames_dir;
