#pragma once
// Every valve map the lower machine received, in order, for a later report.
// The file is a run of fixed-size records, all numbers little-endian:
//   uint32 map index (0, 1, ...), int64 receive time (CLOCK_MONOTONIC, ns),
//   the 32768 map bytes.

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr int saved_valve_map_record_size = 4 + 8 + 32768;

struct SavedValveMap {
    uint32_t index = 0;
    int64_t time_ns = 0;
    QByteArray map;
};

QByteArray saved_valve_map_record(const SavedValveMap& saved);

// Whole records from bytes; false if the bytes do not end on a record.
bool parse_saved_valve_maps(const QByteArray& bytes, std::vector<SavedValveMap>* maps);

// Returns 0 or -1 with *error set.
int read_saved_valve_maps(const std::string& path, std::vector<SavedValveMap>* maps, std::string* error);

class ValveMapFileWriter {
public:
    ValveMapFileWriter() = default;
    ~ValveMapFileWriter();
    ValveMapFileWriter(const ValveMapFileWriter&) = delete;
    ValveMapFileWriter& operator=(const ValveMapFileWriter&) = delete;

    // Truncates. 0 or -1 with *error set.
    int open(const std::string& path, std::string* error);
    // Appends the next map with the next index and flushes. 0 or -1.
    int append(int64_t time_ns, const QByteArray& map, std::string* error);
    uint32_t written() const { return next_index; }

private:
    std::FILE* file = nullptr;
    uint32_t next_index = 0;
};
