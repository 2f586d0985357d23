#pragma once
// Good material rejected, material by material: of each good material's
// pixels in valve cells without foreign matter, those under a fired cell.
// Stems and leaf are told apart by moisture (variant bits 0-1: 0 dry to 3
// moist), as the realistic belt varies them.

#include "belt/materials.h"
#include "belt/scene.h"

#include <array>
#include <cstdint>
#include <string>

struct PixelsRejected {
    int64_t fired = 0;
    int64_t pixels = 0;
};

// By material x 4 moisture levels (the clean belt has level 0 only).
using GoodRejects = std::array<PixelsRejected, belt::material_count * 4>;

// One map of 1024 rows from belt line first_row; foreign: its rows x 256
// cells, 1 where foreign matter lies (Scene::foreign_map).
void count_good_rejects(const belt::Scene& scene, int64_t first_row, const uint8_t* bits, const uint8_t* foreign,
                        GoodRejects& out);

// "belt 0.001 %, stem moisture 0 0.012 %, ..., dust 0.002 %"; empty when nothing was counted.
std::string good_rejects_text(const GoodRejects& r);
// "good_rejected_stem_0 0.00012", "good_rejected_belt 0.00001" ... a line each.
std::string good_rejects_values(const GoodRejects& r);
