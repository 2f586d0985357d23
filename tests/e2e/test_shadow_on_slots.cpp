// The shadow model scored where the lower machine fired the live maps of
// the same pairs, as the live model is: frames counted 300 lines off their
// slots, a live model that fires over what its frames show, and a shadow
// that fires over what its slots hold.

#include "shadow_maps.h"
#include "slot_recount.h"
#include "valve_map_hash.h"

#include <QtTest>

#include <cstdio>

namespace {

constexpr int map_bytes = 32768;
constexpr int64_t first_row = 40 * 1024;
constexpr int map_count = 6;
constexpr int64_t frames_off = 300;   // a frame's first line - its slot's

const belt::Scene& scene()
{
    static const belt::Scene s(7);
    return s;
}

// Fires over every foreign cell of the 1024 rows from `row`.
QByteArray truth_map(int64_t row)
{
    const std::vector<uint8_t> cells = scene().foreign_map(row, 1024);
    QByteArray map(map_bytes, '\0');
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i])
            map[int(i / 8)] = char(uint8_t(map[int(i / 8)]) | (1u << (i % 8)));
    return map;
}

// One encoder pulse a millisecond.
int64_t position_at(int64_t ns) { return ns / 1000000; }
int64_t time_of_position(int64_t pulses) { return pulses * 1000000; }

std::string log_time(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld ", (long long)(ns / 1000000000), (long long)(ns % 1000000000 / 1000));
    return text;
}

// "st" as slot 0's first line passes the cameras, "sp" once the last slot
// passed the valves; each map 10 ms after its frames' last line, or `late`
// one a line after its slot's last row passed the valves.
struct Run {
    std::vector<PairOrigin> origins;
    std::vector<SavedValveMap> received;
    std::vector<ShadowCells> shadow;

    explicit Run(int late = -1)
    {
        for (int k = 0; k < map_count; ++k) {
            const int64_t slot = first_row + int64_t(k) * 1024;
            const QByteArray map = truth_map(slot + frames_off);
            PairOrigin o;
            o.index = uint64_t(k);
            o.classified = true;
            o.rgb_first_line = slot + frames_off;
            o.spectral_first_line = slot + frames_off + 2;
            o.last_line_ns = time_of_position(slot + frames_off + 1024);
            o.map_hash = valve_map_hash(reinterpret_cast<const uint8_t*>(map.constData()), size_t(map.size()));
            origins.push_back(o);
            const int64_t at = k == late ? time_of_position(slot + 2 * 1024 + 1) : o.last_line_ns + 10000000;
            received.push_back({uint32_t(k), at, map});
            const QByteArray cells = truth_map(slot);
            shadow.push_back({uint64_t(k), std::vector<uint8_t>(cells.begin(), cells.end())});
        }
    }
    std::string log() const
    {
        const int64_t start = time_of_position(first_row);
        std::vector<std::pair<int64_t, std::string>> lines = {
            {start - 5000000000, "connected 1"},
            {start - 30000, "frame sa 0"},
            {start, "frame st [1 byte ff]"},
            {time_of_position(first_row + (map_count + 1) * 1024 + 500), "frame sp [1 byte ff]"},
        };
        for (const SavedValveMap& m : received)
            lines.push_back({m.time_ns, "frame da [32768 bytes]"});
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text;
        for (const auto& [ns, what] : lines)
            text += log_time(ns) + what + "\n";
        return text;
    }
    SideBySide score() const
    {
        // Padding 1 marks each cell alone: the shadow's map is its cells.
        return score_side_by_side(origins, received, lower_runs(parse_lower_log(log()), position_at), shadow, 1,
                                  scene());
    }
};

// Objects lying wholly inside the rows.
int objects_within(int64_t begin, int64_t end)
{
    int n = 0;
    for (const belt::ObjectExtent& o : scene().objects_in(begin, end))
        n += o.row_begin >= begin && o.row_end <= end;
    return n;
}

}  // namespace

class TestShadowOnSlots : public QObject {
    Q_OBJECT
private slots:
    void both_models_lie_where_the_live_maps_fired()
    {
        const Run run;
        const SideBySide s = run.score();
        QCOMPARE(s.pairs, map_count);
        const int judged = objects_within(first_row, first_row + map_count * 1024);
        QVERIFY(judged >= 10);
        QCOMPARE(s.live.objects, judged);
        QCOMPARE(s.shadow.objects, judged);
        // The shadow fires over its slots' foreign matter: all hit, nothing else.
        QCOMPARE(s.shadow.hit, judged);
        QCOMPARE(s.shadow.fired_outside_foreign, int64_t(0));
        // The live maps, 300 lines off, as the lower machine's log recounts them.
        const Recount live = recount(run.log(), run.received, scene(), position_at);
        QCOMPARE(live.judged, judged);
        QCOMPARE(s.live.hit, live.hit);
        QVERIFY2(s.live.hit < judged, "maps 300 lines off their slots miss objects");
        QVERIFY(s.live.fired_outside_foreign > 0);
    }

    // A pair whose map came after its slot passed the valves fired nothing:
    // neither model is judged on its slot.
    void a_late_map_leaves_its_slot_to_neither()
    {
        const Run run(2);
        const SideBySide s = run.score();
        QCOMPARE(s.pairs, map_count - 1);
        const int judged = objects_within(first_row, first_row + 2 * 1024) +
                           objects_within(first_row + 3 * 1024, first_row + map_count * 1024);
        QCOMPARE(s.shadow.objects, judged);
        QCOMPARE(s.shadow.hit, judged);
        QCOMPARE(s.live.objects, judged);
    }
};

QTEST_APPLESS_MAIN(TestShadowOnSlots)
#include "test_shadow_on_slots.moc"
