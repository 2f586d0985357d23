#include "npz_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

void put16(std::string& s, uint16_t v)
{
    s += char(v & 0xff);
    s += char(v >> 8);
}

void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += char((v >> (8 * i)) & 0xff);
}

struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

// Fixed time stamp (1980-01-01): the archive's bytes depend on its arrays alone.
std::string file_header(const Entry& e, bool central)
{
    std::string s;
    put32(s, central ? 0x02014b50 : 0x04034b50);
    if (central)
        put16(s, 20);   // made by
    put16(s, 20);       // needed to extract
    put16(s, 0);        // flags
    put16(s, 0);        // stored
    put16(s, 0);        // time
    put16(s, 0x21);     // date
    put32(s, e.crc);
    put32(s, e.size);
    put32(s, e.size);
    put16(s, uint16_t(e.name.size()));
    put16(s, 0);        // extra
    if (central) {
        put16(s, 0);    // comment
        put16(s, 0);    // disk
        put16(s, 0);    // internal attributes
        put32(s, 0);    // external attributes
        put32(s, e.offset);
    }
    return s + e.name;
}

}  // namespace

std::string npy_header(const std::string& dtype, const std::vector<std::size_t>& shape)
{
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i)
        dims += (i ? ", " : "") + std::to_string(shape[i]);
    if (shape.size() == 1)
        dims += ",";
    std::string dict = "{'descr': '" + dtype + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    const std::size_t unpadded = 10 + dict.size() + 1;
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    std::string h = "\x93NUMPY";
    h += char(1);
    h += char(0);
    put16(h, uint16_t(dict.size()));
    return h + dict;
}

bool write_npz(const std::string& path, const std::vector<NpyArray>& arrays, std::string* error)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    uint64_t offset = 0;
    std::vector<Entry> entries;
    auto write = [&](const void* p, std::size_t n) {
        ok = ok && std::fwrite(p, 1, n, f) == n;
        offset += n;
    };
    for (const NpyArray& a : arrays) {
        const std::string header = npy_header(a.dtype, a.shape);
        Entry e;
        e.name = a.name + ".npy";
        e.offset = uint32_t(offset);
        e.size = uint32_t(header.size() + a.bytes);
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()), uInt(header.size()));
        const auto* p = static_cast<const Bytef*>(a.data);
        for (std::size_t done = 0; done < a.bytes;) {
            const std::size_t n = std::min<std::size_t>(a.bytes - done, 1u << 30);
            crc = crc32(crc, p + done, uInt(n));
            done += n;
        }
        e.crc = uint32_t(crc);
        if (offset + header.size() + a.bytes + 1024 > 0xffffffffull) {
            ok = false;
            break;
        }
        const std::string local = file_header(e, false);
        write(local.data(), local.size());
        write(header.data(), header.size());
        if (a.bytes)
            write(a.data, a.bytes);
        entries.push_back(e);
    }
    const uint64_t directory = offset;
    for (const Entry& e : entries) {
        const std::string central = file_header(e, true);
        write(central.data(), central.size());
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, uint16_t(entries.size()));
    put16(end, uint16_t(entries.size()));
    put32(end, uint32_t(offset - directory));
    put32(end, uint32_t(directory));
    put16(end, 0);
    write(end.data(), end.size());
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        *error = "cannot write " + path + " whole";
        std::remove(path.c_str());
    }
    return ok;
}
