#pragma once
// The classifier's side of the shared-memory exchange, written from its
// description (the request on the spectral mask pipe, the program's link
// notice and pair notices on the spectral frame pipe, the masks in the mask
// file and "done SEQ" on the spectral mask pipe), not from the program's code.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct SharedSide {
    const char* spectral = nullptr;   // the program's frame files, mapped read-only
    size_t spectral_bytes = 0;
    const char* rgb = nullptr;
    size_t rgb_bytes = 0;
    uint8_t* masks = nullptr;         // spectral mask at 0, RGB at 1 MiB
    std::string pending;              // read from the spectral frame pipe, not yet taken
    std::string mask_fifo;            // where it asks again
    bool spectral_told = false;       // thresholds come anew on both pipes: ask again
    bool rgb_told = false;
    // Told each threshold taken: "spectral" or "rgb", and its value.
    std::function<void(const char*, int)> told;

    ~SharedSide();
    void unmap();
};

// Hands the request over once the thresholds were read; false when frames
// came first or nobody took it within a while.
bool shared_ask(const std::string& mask_fifo, int img, int rgb, int ms = 2000);
// Reads the link notice and maps the files it names; false (and `why`) when
// it is none or they cannot be mapped.
bool shared_link(int img, SharedSide& side, std::string& why);

struct SharedPair {
    unsigned long long seq = 0;
    const char* spectral = nullptr;
    const char* rgb = nullptr;
};
enum class SharedRead { pair, gone, bad };
// The next pair's notice; threshold texts on either pipe meanwhile go to
// the two values (true in `spectral_changed`/`rgb_changed`).
SharedRead shared_next_pair(int img, int rgb, SharedSide& side, size_t spectral_bytes, size_t rgb_frame_bytes,
                            int& threshold, int& threshold_rgb, SharedPair& pair);
// "done SEQ\n" (and `extra` bytes more) on the spectral mask pipe.
bool shared_done(const std::string& mask_fifo, unsigned long long seq, size_t extra = 0);
