#include "shadow_maps.h"

#include "pipeline/valve_map.h"
#include "slot_placing.h"

#include <cstdio>
#include <fstream>
#include <map>

std::vector<ShadowCells> read_shadow_cells(const std::string& path)
{
    std::vector<ShadowCells> out;
    std::ifstream in(path, std::ios::binary);
    for (;;) {
        int64_t pair = 0;
        ShadowCells c;
        c.bits.resize(valve_map_bytes);
        if (!in.read(reinterpret_cast<char*>(&pair), sizeof pair) ||
            !in.read(reinterpret_cast<char*>(c.bits.data()), valve_map_bytes))
            break;
        c.pair = uint64_t(pair);
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

std::vector<uint8_t> unpack(const std::vector<uint8_t>& bits)
{
    std::vector<uint8_t> cells(valve_cells);
    for (int i = 0; i < valve_cells; ++i)
        cells[size_t(i)] = (bits[size_t(i / 8)] >> (i % 8)) & 1;
    return cells;
}

}  // namespace

SideBySide score_side_by_side(const std::vector<PairOrigin>& origins, const std::vector<SavedValveMap>& received,
                              const LowerRuns& lower, const std::vector<ShadowCells>& shadow, int padding,
                              const belt::Scene& scene)
{
    const std::vector<std::optional<FiredSlot>> slots = fired_slots(lower, received, origins);
    std::map<uint64_t, size_t> by_kit_pair;
    uint64_t k = 0;
    for (size_t i = 0; i < origins.size(); ++i)
        if (origins[i].classified)
            by_kit_pair[k++] = i;

    SideBySide out;
    std::vector<PlacedMap> live, shadow_placed;
    std::vector<std::vector<uint8_t>> shadow_maps;
    shadow_maps.reserve(shadow.size());
    PaddingCarry carry;
    std::vector<uint8_t> padded(valve_cells), empty(valve_cells, 0);
    uint64_t last = ~0ull;
    for (const ShadowCells& c : shadow) {
        const auto o = by_kit_pair.find(c.pair);
        if (o == by_kit_pair.end() || !slots[o->second])
            continue;
        const FiredSlot& slot = *slots[o->second];
        // The padding carries only from the pair right before.
        if (last == ~0ull || c.pair != last + 1)
            carry = PaddingCarry{};
        last = c.pair;
        pad_cells(unpack(c.bits).data(), padding, carry, padded.data());
        shadow_maps.emplace_back(valve_map_bytes);
        pack_valve_map(padded.data(), empty.data(), shadow_maps.back().data());
        live.push_back({slot.first_line, reinterpret_cast<const uint8_t*>(received[slot.received].map.constData())});
        shadow_placed.push_back({slot.first_line, shadow_maps.back().data()});
        ++out.pairs;
    }
    out.live = score_maps(live, scene);
    out.shadow = score_maps(shadow_placed, scene);
    return out;
}

std::string side_by_side_text(const SideBySide& s)
{
    if (!s.pairs)
        return {};
    auto one = [](const BeltScore& b) {
        char text[200];
        std::snprintf(text, sizeof text, "%d/%d hit, %.1f %% of the foreign area, %.3f %% of the good area", b.hit,
                      b.objects,
                      b.foreign_cells ? 100.0 * double(b.foreign_cells_fired) / double(b.foreign_cells) : 0.0,
                      b.good_cells ? 100.0 * double(b.fired_outside_foreign) / double(b.good_cells) : 0.0);
        return std::string(text);
    };
    char head[64];
    std::snprintf(head, sizeof head, "  %-24s", "shadow on the belt");
    return head + std::string("over the ") + std::to_string(s.pairs) + " pairs it ran on: live " + one(s.live) +
           "; shadow " + one(s.shadow) + "\n";
}
