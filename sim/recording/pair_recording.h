#pragma once
// A labelled recording of a run: every Nth frame pair as the machine saw it
// (the spectral frame as the classifier got it, the RGB frame), its ground
// truth from the belt scene and the valve map the machine sent, one numpy
// .npz a pair (pair_000012.npz), written by a thread of its own until the
// size limit. recording.json describes the whole recording.
//
// A pair's arrays: spectral, rgb, map, truth_spectral, truth_rgb,
// foreign_cells, objects, object_cells (see pair_truth.h) and info: map
// index, belt line of RGB row 0, belt position of spectral line 0,
// thresholds (spectral, RGB), padding, run. A directory used before is
// emptied of its earlier recording first.
//
// offer() runs on the exchange thread: it copies the frames into a free
// buffer (a few milliseconds) or, with none free, skips the pair and counts it.

#include "belt/scene.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordingSettings {
    std::string dir;
    int every = 1;                      // every Nth classified pair
    uint64_t limit_bytes = 2000ull << 20;
    // What the recording.json tells.
    std::string belt;                   // "clean" or "realistic"
    uint64_t seed = 1;
    double line_rate = 0;
    int threshold_spectral = 0, threshold_rgb = 0, padding = 0;
    std::vector<int> bands;             // rows of the spectral line, in the frame's order
    std::vector<int> sensor_rows;
    std::string model;                  // what the classifier said it is (its log's "model" line)
};

struct OfferedPair {
    uint64_t index = 0;                 // the map's place in the program's sequence
    uint64_t run = 0;                   // pairs of one run follow each other on the belt
    int64_t rgb_first_line = 0;
    int64_t spectral_first_line = 0;
    const uint8_t* spectral = nullptr;  // 256 x bands x 1024 float32
    const uint8_t* rgb = nullptr;       // 1024 x 4096 x 3
    const uint8_t* map = nullptr;       // 32768 bytes
};

class PairRecording {
public:
    // false with *error when the directory cannot be made or written.
    bool start(RecordingSettings settings, std::shared_ptr<const belt::Scene> scene, std::string* error);
    void offer(const OfferedPair& pair);
    // The map of this index was not sent (its run had ended): the pair is
    // not part of the recording; its file goes at finish().
    void not_sent(uint64_t index);
    // Writes what is queued, then recording.json; returns the console's summary.
    std::string finish();
    // The model as the classifier told it, known once it has run.
    void set_model(const std::string& model);
    ~PairRecording();

private:
    struct Buffer {
        OfferedPair pair;
        std::vector<uint8_t> spectral, rgb, map;
    };
    void write_loop();
    bool write_pair(const Buffer& b, std::string* error);
    std::string json() const;

    RecordingSettings settings_;
    std::shared_ptr<const belt::Scene> scene_;
    std::size_t spectral_bytes_ = 0;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Buffer>> free_;
    std::deque<std::unique_ptr<Buffer>> queued_;
    bool stopping_ = false;
    bool full_ = false;                 // the size limit is reached
    uint64_t offered_ = 0;
    uint64_t skipped_ = 0;              // no free buffer: the writer was behind
    uint64_t written_ = 0;
    uint64_t bytes_ = 0;
    std::vector<uint64_t> indices_;     // the written pairs' map indices
    std::vector<uint64_t> not_sent_;
    std::string failure_;
};
