#include "shared_frames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

std::string shared_frames_dir;

namespace {

// Names still given when the program ends are removed then (an unnamed file
// can be named once only, so the frame files keep theirs for the run).
std::mutex names_mutex;
std::set<std::string>& given_names()
{
    static std::set<std::string>* names = new std::set<std::string>;
    return *names;
}
void remove_given_names()
{
    std::lock_guard<std::mutex> lock(names_mutex);
    for (const std::string& path : given_names())
        ::unlink(path.c_str());
    given_names().clear();
}
void note_name(const std::string& path, bool given)
{
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(remove_given_names); });
    std::lock_guard<std::mutex> lock(names_mutex);
    if (given)
        given_names().insert(path);
    else
        given_names().erase(path);
}

// The words of one whole line: exactly one newline, at the end, and words
// parted by single spaces.
std::optional<std::vector<std::string>> words_of_line(const std::string& text)
{
    if (text.size() < 2 || text.size() > shared_note_max || text.back() != '\n' ||
        text.find('\n') != text.size() - 1)
        return std::nullopt;
    std::vector<std::string> words;
    size_t at = 0;
    const size_t end = text.size() - 1;
    while (at <= end) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos || space > end)
            space = end;
        if (space == at)
            return std::nullopt;
        words.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    return words;
}

std::optional<uint64_t> number_of(const std::string& word)
{
    if (word.empty() || word.size() > 19 || (word.size() > 1 && word[0] == '0'))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

bool is_path(const std::string& word)
{
    return word.size() > 1 && word[0] == '/' && word.find_first_of(" \n\t\r") == std::string::npos;
}

}  // namespace

std::string shared_request_text()
{
    return "shared-frames " + std::to_string(shared_version) + "\n";
}

bool is_shared_request(const std::string& text)
{
    return text == shared_request_text();
}

std::string link_notice_text(const SharedLinkNotice& n)
{
    return "shared " + std::to_string(shared_version) + " " + n.spectral_file + " " +
           std::to_string(n.spectral_bytes) + " " + n.rgb_file + " " + std::to_string(n.rgb_bytes) + " " +
           n.mask_file + "\n";
}

std::optional<SharedLinkNotice> parse_link_notice(const std::string& text)
{
    auto words = words_of_line(text);
    if (!words || words->size() != 7 || (*words)[0] != "shared" || (*words)[1] != std::to_string(shared_version))
        return std::nullopt;
    const auto& w = *words;
    auto spectral_bytes = number_of(w[3]);
    auto rgb_bytes = number_of(w[5]);
    if (!is_path(w[2]) || !is_path(w[4]) || !is_path(w[6]) || !spectral_bytes || !rgb_bytes)
        return std::nullopt;
    return SharedLinkNotice{w[2], *spectral_bytes, w[4], *rgb_bytes, w[6]};
}

std::string pair_notice_text(const SharedPairNotice& n)
{
    return "pair " + std::to_string(n.seq) + " " + std::to_string(n.spectral_offset) + " " +
           std::to_string(n.rgb_offset) + "\n";
}

std::optional<SharedPairNotice> parse_pair_notice(const std::string& text)
{
    auto words = words_of_line(text);
    if (!words || words->size() != 4 || (*words)[0] != "pair")
        return std::nullopt;
    auto seq = number_of((*words)[1]);
    auto spectral = number_of((*words)[2]);
    auto rgb = number_of((*words)[3]);
    if (!seq || !spectral || !rgb)
        return std::nullopt;
    return SharedPairNotice{*seq, *spectral, *rgb};
}

std::string done_note_text(uint64_t seq)
{
    return "done " + std::to_string(seq) + "\n";
}

std::optional<uint64_t> parse_done_note(const std::string& text)
{
    auto words = words_of_line(text);
    if (!words || words->size() != 2 || (*words)[0] != "done")
        return std::nullopt;
    return number_of((*words)[1]);
}

SharedArea::SharedArea(const std::string& directory, size_t bytes, unsigned mode)
    : directory_(directory), bytes_(bytes)
{
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ < 0) {
        error_ = directory + " takes no unnamed file (" + std::strerror(errno) + ")";
        return;
    }
    // The mode whatever the umask: the classifier's account is in the group.
    if (::fchmod(fd_, mode) != 0 || ::ftruncate(fd_, off_t(bytes)) != 0) {
        error_ = std::string("the shared file cannot be sized (") + std::strerror(errno) + ")";
        return;
    }
    // Allocated at once: a memory file system that is full fails here, not
    // with a bus error in the middle of a frame.
    int err = ::posix_fallocate(fd_, 0, off_t(bytes));
    if (err != 0) {
        error_ = std::string("no room for ") + std::to_string(bytes >> 20) + " MiB in " + directory + " (" +
                 std::strerror(err) + ")";
        return;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (p == MAP_FAILED) {
        error_ = std::string("the shared file cannot be mapped (") + std::strerror(errno) + ")";
        return;
    }
    base_ = static_cast<uint8_t*>(p);
}

SharedArea::~SharedArea()
{
    unname();
    if (base_)
        ::munmap(base_, bytes_);
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<uint64_t> SharedArea::offset_of(const void* p, size_t length) const
{
    const auto* q = static_cast<const uint8_t*>(p);
    if (!base_ || q < base_ || length > bytes_ || size_t(q - base_) > bytes_ - length)
        return std::nullopt;
    return uint64_t(q - base_);
}

std::string SharedArea::name()
{
    if (!path_.empty())
        return path_;
    if (fd_ < 0 || named_once_) {
        error_ = fd_ < 0 ? "no shared file" : "the shared file was named once already";
        return {};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t bits[12];
        if (::getrandom(bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
            error_ = std::string("no random name (") + std::strerror(errno) + ")";
            return {};
        }
        std::string path = directory_ + "/sorter-frames-";
        static const char hex[] = "0123456789abcdef";
        for (uint8_t b : bits) {
            path += hex[b >> 4];
            path += hex[b & 15];
        }
        // Never replaces what is there: a name someone made first is passed by.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            path_ = path;
            named_once_ = true;
            note_name(path_, true);
            return path_;
        }
        if (errno != EEXIST) {
            error_ = path + " cannot be made (" + std::strerror(errno) + ")";
            return {};
        }
    }
    error_ = "no fresh name in " + directory_;
    return {};
}

void SharedArea::unname()
{
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        note_name(path_, false);
    }
    path_.clear();
}
