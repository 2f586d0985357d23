#pragma once
// Valve maps placed on the belt, scored against the scene's ground truth.
// A map covers 1024 valve rows (= RGB lines) from its first row; cell
// (row, channel) is bit channel % 8 of byte 32 x row + channel / 8.

#include "belt/materials.h"
#include "belt/scene.h"
#include "good_rejects.h"

#include <array>
#include <cstdint>
#include <vector>

struct PlacedMap {
    int64_t first_row = 0;
    const uint8_t* bits = nullptr;   // 32768 bytes
};

struct MaterialScore {
    int objects = 0;
    int hit = 0;
};

struct MissedObject {
    belt::Material material;
    int64_t row_begin, row_end;
    int channel_begin, channel_end;
};

struct BeltScore {
    // Foreign objects lying wholly on belt that the maps cover; those only
    // partly covered (at the ends of the run, or by a gap) are not judged.
    int objects = 0;
    int hit = 0;                     // a valve fired over at least one of its cells
    int partly_covered = 0;
    std::array<MaterialScore, belt::material_count> by_material{};
    std::vector<MissedObject> missed;
    int64_t foreign_cells = 0;       // cells of judged objects
    int64_t foreign_cells_fired = 0;
    // Over every covered cell.
    int64_t cells = 0;
    int64_t fired = 0;
    int64_t fired_outside_foreign = 0;
    int64_t good_cells = 0;          // covered cells without foreign matter
    GoodRejects good_by_material{};  // pixels of each good material, and those fired over
};

BeltScore score_maps(std::vector<PlacedMap> maps, const belt::Scene& scene);

inline bool valve_bit(const uint8_t* bits, int row, int channel)
{
    return (bits[row * 32 + channel / 8] >> (channel % 8)) & 1;
}
