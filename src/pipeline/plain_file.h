#pragma once
// Writing a whole file of ours (archive files, frame dumps) at a name in a
// directory others may write: a symbolic link, a pipe or a device planted at
// the name is refused, never written through; a regular file there is
// replaced.

#include <cstddef>
#include <cstdint>
#include <string>

// "" when the whole block is on disk, else what went wrong.
std::string write_plain_file(const std::string& path, const uint8_t* data, size_t size);
