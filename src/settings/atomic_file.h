#pragma once
// Whole-file reads and crash-safe replacement of small files that must never
// be lost (settings, counters, references): a power loss leaves either the old
// or the new content, never an empty or half-written file.

#include <functional>
#include <string>
#include <sys/types.h>

struct FileResult {
    bool ok = false;
    std::string error;  // strerror text of the step that failed
    int error_number = 0;
    // On failure: whether the file is known to hold its old content still
    // (false only when a write in place failed after it had begun).
    bool old_content_kept = true;
    // On success: what the caller should still say (written in place, or the
    // directory entry not known to be on disk).
    std::string warning;
};

// Reads the whole file; `ok` false when it cannot be opened or read, or
// holds more than max_bytes (error_number EFBIG, content empty).
FileResult read_whole_file(const std::string& path, std::string& content, size_t max_bytes = size_t(-1));

// Reads at most max_bytes from the start of a regular file; `truncated` tells
// whether more followed. Anything but a regular file (a directory, a named
// pipe, a device) is refused without a read that could block.
FileResult read_file_head(const std::string& path, std::string& content, size_t max_bytes, bool* truncated);

// The file a chain of symbolic links ends at (the path itself when it is no
// link); relative link texts are taken from the link's own directory. A
// dangling link gives the path it points to. Empty on a loop.
std::string resolve_links(const std::string& path);

// The first symbolic link on the way from `path` to its file that belongs
// neither to this program's user nor to root, as a sentence for a console
// line; empty when there is none. Such a link may have been planted by
// another user to have a file of ours rewritten, so the writers below do not
// follow it (the rule the kernel's protected symlinks apply in sticky
// directories).
std::string untrusted_link_on(const std::string& path);

// Replaces the file `path` ends at (through symbolic links, which stay links,
// as long as untrusted_link_on finds none; else it fails with EPERM):
// writes a temporary file beside it (its name + ".tmp-" + six letters or
// digits), checks every write, syncs it, gives it the old file's mode and
// owner, renames it over the old file and syncs the directory. On any failure
// before the rename the temporary file is removed and the file keeps its old
// content. Where no file can be created in the directory but the file itself
// is writable, the file is rewritten in place instead (truncate, write, sync,
// each checked; not crash-safe, said in `warning`). A new file gets
// `new_file_mode` less the umask. `before_rename` lets a test stand in for a
// crash at the last moment.
FileResult replace_file(const std::string& path, const void* data, size_t size,
                        const std::function<void()>& before_rename = {}, mode_t new_file_mode = 0666);
FileResult replace_file(const std::string& path, const std::string& content, mode_t new_file_mode = 0666);

// How the directory is synced after a rename; tests put a failing one here.
extern int (*directory_sync)(int fd);

// Whether `name` is one of replace_file's temporary names for the file `base`.
bool is_temporary_name_of(const std::string& name, const std::string& base);

// Removes what a crash in the middle of replace_file left beside the file
// `path` ends at. Returns how many were removed.
int remove_stale_temporaries(const std::string& path);

// Gives the file `path` ends at a second name beside it, `path`'s target +
// suffix (+ "-2", "-3", ... when taken), so a rewrite cannot lose its bytes:
// a hard link, or a rename where links are not possible. `kept_as` is the new
// name.
// `moved` (when given) tells whether the file itself was moved.
FileResult keep_file_aside(const std::string& path, const std::string& suffix, std::string& kept_as,
                           bool* moved = nullptr);

// How keep_file_aside makes a hard link; tests put a failing one here.
extern int (*file_link)(const char* from, const char* to);
