/*
 * Converts valve maps to fixed records of 32780 bytes and back, and appends them to a file as they
 * arrive. Writer and reader share the record size and the little-endian helpers, so a change of
 * layout must be made on both sides. open() has to succeed before append() can write.
 */
#include "valve_map_file.h"

#include "links/lower_frames.h"

#include <QFile>

#include <cerrno>
#include <cstring>

static void put_le(QByteArray* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->append(char((value >> (8 * i)) & 0xFF));
}

static uint64_t get_le(const char* p, int bytes)
{
    uint64_t value = 0;
    // The cast to uint8_t comes first because char may be signed, and a byte such as 0x80 would
    // then set all the higher bits. Bytes 34 12 give 0x1234.
    for (int i = 0; i < bytes; ++i)
        value |= uint64_t(uint8_t(p[i])) << (8 * i);
    return value;
}

QByteArray saved_valve_map_record(const SavedValveMap& saved)
{
    QByteArray record;
    record.reserve(saved_valve_map_record_size);
    put_le(&record, saved.index, 4);
    put_le(&record, uint64_t(saved.time_ns), 8);
    // A longer map is cut and a shorter one filled with zeros, since a record of another size
    // would shift all those after it.
    record.append(saved.map.left(lower_valve_map_size));
    if (record.size() < saved_valve_map_record_size)
        record.append(QByteArray(saved_valve_map_record_size - record.size(), '\0'));
    return record;
}

bool parse_saved_valve_maps(const QByteArray& bytes, std::vector<SavedValveMap>* maps)
{
    // Empty input passes and gives an empty list. On failure *maps keeps its old contents.
    if (bytes.size() % saved_valve_map_record_size != 0)
        return false;
    maps->clear();
    for (int at = 0; at < bytes.size(); at += saved_valve_map_record_size) {
        const char* p = bytes.constData() + at;
        SavedValveMap saved;
        saved.index = uint32_t(get_le(p, 4));
        saved.time_ns = int64_t(get_le(p + 4, 8));
        saved.map = QByteArray(p + 12, lower_valve_map_size);
        maps->push_back(saved);
    }
    return true;
}

int read_saved_valve_maps(const std::string& path, std::vector<SavedValveMap>* maps, std::string* error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + ": " + file.errorString().toStdString();
        return -1;
    }
    if (!parse_saved_valve_maps(file.readAll(), maps)) {
        *error = path + ": does not end on a whole record";
        return -1;
    }
    return 0;
}

ValveMapFileWriter::~ValveMapFileWriter()
{
    if (file)
        std::fclose(file);
}

int ValveMapFileWriter::open(const std::string& path, std::string* error)
{
    file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

int ValveMapFileWriter::append(int64_t time_ns, const QByteArray& map, std::string* error)
{
    if (!file) {
        *error = "no valve map file open";
        return -1;
    }
    const QByteArray record = saved_valve_map_record({next_index, time_ns, map});
    if (std::fwrite(record.constData(), 1, size_t(record.size()), file) != size_t(record.size())
        || std::fflush(file) != 0) {
        *error = std::string("valve map file: ") + std::strerror(errno);
        return -1;
    }
    // Moves on only after a full write and flush, so a failed append does not use up an index.
    ++next_index;
    return 0;
}
