#pragma once
// What a reference file taken on the simulated plant must hold: the
// simulated sensor's own level of the view at every pixel (its dark level
// with the lens covered, its white level on the tile).

#include <PvSim.h>
#include <belt/materials.h>

#include <QByteArray>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Regions 0+100 and 200+50 of the default settings, in delivery order.
inline std::vector<int> default_sensor_rows()
{
    std::vector<int> rows;
    for (int r = 0; r < 100; ++r)
        rows.push_back(r);
    for (int r = 200; r < 250; ++r)
        rows.push_back(r);
    return rows;
}

// How far the file lies from the view's level at its worst pixel. The
// sensor adds a fixed column pattern of +-15 counts and +-9 of noise to the
// level, so a mean of 35 lines of one view stays within 25 of it; a mean
// over lines of two views lies hundreds off. Infinite for a wrong size.
inline double worst_offset(const QByteArray& file, pvsim::View view)
{
    const std::vector<int> rows = default_sensor_rows();
    if (file.size() != int(rows.size()) * 4096)
        return INFINITY;
    std::vector<float> v(rows.size() * 1024);
    std::memcpy(v.data(), file.constData(), size_t(file.size()));
    double worst = 0;
    for (size_t b = 0; b < rows.size(); ++b) {
        const double level =
            std::lround(view == pvsim::View::Dark ? belt::dark_level(rows[b]) : belt::white_level(rows[b]));
        for (size_t x = 0; x < 1024; ++x)
            worst = std::max(worst, std::abs(double(v[b * 1024 + x]) - level));
    }
    return worst;
}

inline QStringList captures_done(const QStringList& lines)
{
    return lines.filter(QRegularExpression("^>>> (black|white) frame acquisition OK! >>>$"));
}
