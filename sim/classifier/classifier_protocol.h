#pragma once
// The classifier's side of the four named pipes, as a real classifier works
// them: it opens both frame pipes for reading, takes the threshold texts,
// then per frame pair reads the selected-band frame and the RGB frame and
// answers with the spectral mask, then the RGB mask, each through a pipe it
// opens for writing and closes after the mask.
//
// Threshold texts have no terminator. The system writes one only between
// frames and waits until it has been read before the next frame, so at a
// frame boundary a read that returns at most 11 bytes, all digits or '-', is
// a threshold; anything else is the start of the frame.

#include <cstdint>
#include <string>
#include <vector>

// bright: simple brightness rules tests can predict (classify_rules.h);
// instant: all-zero masks at once; scene: the belt scene's materials
// (scene_rules.h), for the simulated plant.
enum class ClassifyMode { bright, instant, scene };

struct ClassifierOptions {
    std::string img_fifo, rgb_fifo, mask_fifo, mask_rgb_fifo;
    int bands = 0;                 // V, the number of selected bands
    ClassifyMode mode = ClassifyMode::bright;
    std::vector<int> sensor_rows;  // scene: the sensor row of each selected band
    int pieces = 1;                // write each mask in this many writes
    int delay_ms = 0;              // wait before answering each pair
    int slow_pairs = -1;           // only N pairs are delayed (-1: all)
    int slow_from = 0;             // the first delayed pair
    std::string hold_until;        // delayed pairs are also held until this file exists
    bool log_maps = false;         // each pair's line also tells the valve map its masks make
                                   // (with a padding of 1): " map " and its FNV-1a 64 in hex
    int die_after_pairs = -1;      // after N pairs, die in the middle of the next spectral frame
    int die_slowly_ms = 0;         // ... letting go of the RGB pipe first and of the spectral one
                                   // this much later, as a dying process's ends may be released
    int die_mid_rgb = -1;          // after N pairs, die with the next spectral frame read whole and
                                   // half of its RGB frame (--die-slowly-ms: the spectral end goes first)
    int late_rgb_threshold_ms = 0; // >0: on each connection the spectral threshold is read at once, the
                                   // RGB pipe only this much later, logging "rgb threshold read late:
                                   // queued img B rgb B", the bytes in the frame pipes then
    int die_holding_pair = -1;     // die once pair N is read whole, before answering it
    int die_mid_mask = -1;         // die with half of pair N's spectral mask written
    size_t short_mask_bytes = 0;   // >0: each spectral mask stops after this many bytes
    int short_mask_after = 0;      // ... from this pair on
    long long_mask_pair = -1;      // this pair's spectral mask is followed by
    size_t long_mask_extra = 0;    // ... this many more bytes
    bool shared = false;           // ask for the frames in shared memory (pipes when refused)
    long stale_note_pair = -1;     // shared: this pair's note names the pair before it
    bool once = false;             // end when the system closes its ends instead of waiting again
    std::string log_path;          // one line per threshold and per pair, written just before its masks
                                   // (scene: with the time taken);
                                   // after a delay, "held pair N: queued img B rgb B", the bytes
                                   // the system wrote into the frame pipes meanwhile
};

// Returns the process exit status.
int run_classifier(const ClassifierOptions& options);
