#pragma once
// numpy's .npz: a zip archive of .npy files, stored uncompressed, so
// numpy.load reads a whole pair in one call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct NpyArray {
    std::string name;                // entry name without ".npy"
    std::string dtype;               // numpy's descr, e.g. "<f4", "|u1", "<i8"
    std::vector<std::size_t> shape;
    const void* data = nullptr;      // C order
    std::size_t bytes = 0;
};

// The .npy version 1.0 header for dtype and shape, padded so the data
// starts at a multiple of 64 bytes.
std::string npy_header(const std::string& dtype, const std::vector<std::size_t>& shape);

// Writes the arrays as path; false with *error when it could not be written
// whole (a partial file is removed).
bool write_npz(const std::string& path, const std::vector<NpyArray>& arrays, std::string* error);
