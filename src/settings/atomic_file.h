#pragma once
// Whole-file reads and crash-safe replacement of small files that must never
// be lost (settings, counters, references): a power loss leaves either the old
// or the new content, never an empty or half-written file.

#include <functional>
#include <string>

struct FileResult {
    bool ok = false;
    std::string error;  // strerror text of the step that failed
    int error_number = 0;
};

// Reads the whole file; `ok` false when it cannot be opened or read, or
// holds more than max_bytes (error_number EFBIG, content empty).
FileResult read_whole_file(const std::string& path, std::string& content, size_t max_bytes = size_t(-1));

// Writes to a temporary file beside `path`, checks every write, syncs it,
// renames it over `path` and syncs the directory. On any failure the temporary
// file is removed and `path` keeps its old content. `before_rename` lets a test
// stand in for a crash at the last moment.
FileResult replace_file(const std::string& path, const void* data, size_t size,
                        const std::function<void()>& before_rename = {});
FileResult replace_file(const std::string& path, const std::string& content);
