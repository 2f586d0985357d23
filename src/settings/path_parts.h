#pragma once
// The two halves of a path at its last slash, without asking the file system.

#include <string>

// "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path);

// What follows the last slash (the whole path when there is none).
std::string base_name_of(const std::string& path);
