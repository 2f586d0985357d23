#pragma once
// A recount of the hit figure, apart from the report's code, for tests to
// hold the report against.

#include "belt/scene.h"
#include "valve_map_file.h"

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The hit figure recounted from the lower machine's log and maps and the
// belt's own record: map k after "st" fires on the 1024 lines from
// P_st + 1024 k if it came before they passed the valves, P_st + 1024 (k + 2)
// + D; objects lying wholly on stretches that passed the valves before the
// run ended are judged, hit when a valve fired over one of their cells.
// position_at: the encoder's count at a time stamp of the log.
struct Recount {
    int judged = 0;
    int hit = 0;
};

inline Recount recount(const std::string& log, const std::vector<SavedValveMap>& maps, const belt::Scene& belt,
                       const std::function<int64_t(int64_t)>& position_at)
{
    struct Fired {
        int64_t start = 0, end = 0, delay = 0;
        std::vector<const QByteArray*> by_slot;   // null: nothing fired
    };
    std::vector<Fired> runs;
    bool open = false;
    int64_t delay = 0;
    size_t next_map = 0;
    std::istringstream in(log);
    std::string line;
    int64_t last_ns = 0;
    while (std::getline(in, line)) {
        long long s = 0, us = 0;
        char what[16] = "", command[8] = "";
        long long number = 0;
        const int n = std::sscanf(line.c_str(), "%lld.%lld %15s %7s %lld", &s, &us, what, command, &number);
        if (n < 3)
            continue;
        last_ns = s * 1000000000 + us * 1000;
        const int64_t at = position_at(last_ns);
        const std::string w = what, c = command;
        if (open && (w == "connected" || w == "disconnected" || c == "st" || c == "sp")) {
            runs.back().end = at;
            open = false;
        }
        if (c == "sa" && n == 5)
            delay = number;
        if (w == "connected")
            delay = 0;
        if (c == "st") {
            runs.push_back({at, 0, delay, {}});
            open = true;
        }
        if (c == "da") {
            const QByteArray* map = next_map < maps.size() ? &maps[next_map].map : nullptr;
            ++next_map;
            if (!open)
                continue;
            Fired& r = runs.back();
            const int64_t slot = int64_t(r.by_slot.size());
            r.by_slot.push_back(at <= r.start + 1024 * (slot + 2) + r.delay ? map : nullptr);
        }
    }
    if (open)
        runs.back().end = position_at(last_ns);

    Recount count;
    for (const Fired& r : runs) {
        int64_t owed = 0;
        while (r.start + 1024 * (owed + 2) + r.delay <= r.end)
            ++owed;
        const int64_t begin = r.start, end = r.start + 1024 * owed;
        for (int64_t b = belt::Scene::block_of(begin - belt::Scene::reach);
             b <= belt::Scene::block_of(end + belt::Scene::reach); ++b) {
            const belt::SceneBlock block = belt.block(b);
            for (size_t i = block.first_foreign; i < block.objects.size(); ++i) {
                const belt::SceneObject& o = block.objects[i];
                if (o.row_begin < begin || o.row_end > end)
                    continue;
                ++count.judged;
                bool hit = false;
                for (int64_t row = o.row_begin; row < o.row_end && !hit; ++row) {
                    const size_t slot = size_t((row - r.start) / 1024);
                    const QByteArray* map = slot < r.by_slot.size() ? r.by_slot[slot] : nullptr;
                    int x0, x1;
                    if (!map || !o.span(row, x0, x1))
                        continue;
                    const int64_t map_row = (row - r.start) % 1024;
                    for (int x = x0; x < x1 && !hit; ++x)
                        hit = (uint8_t(map->at(int(map_row * 32 + x / 16 / 8))) >> (x / 16 % 8)) & 1;
                }
                count.hit += hit;
            }
        }
    }
    return count;
}
