// The sorting report's figures on valve maps made from the belt scene itself:
// maps that fire exactly over the foreign matter, maps with an object left
// out, maps out of order or missing, and the spread of the latencies.

#include "belt_score.h"
#include "lower_runs.h"
#include "slot_recount.h"
#include "memory_trend.h"
#include "sorting_report.h"
#include "valve_map_hash.h"

#include <QtTest>

#include <cstdio>
#include <memory>
#include <sstream>

namespace {

// One bit per cell: 1024 rows of 256 channels are 262144 bits, or 32 bytes for each row.
constexpr int map_bytes = 32768;
constexpr int64_t first_row = 40 * 1024;
constexpr int map_count = 6;

// One scene for all tests, built on first use. The maps and the scores must come from the same
// scene, or a perfect map would not score as perfect.
const belt::Scene& scene()
{
    static const belt::Scene s(7);
    return s;
}

// The map that fires over every foreign cell of the 1024 rows from `row`.
QByteArray truth_map(int64_t row)
{
    const std::vector<uint8_t> cells = scene().foreign_map(row, 1024);
    QByteArray map(map_bytes, '\0');
    // Cell i is bit i % 8 of byte i / 8, lowest bit first, so cell 10 sets bit 2 of byte 1. The
    // casts through uint8_t keep a negative char from spreading its sign into the bit arithmetic.
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i])
            map[int(i / 8)] = char(uint8_t(map[int(i / 8)]) | (1u << (i % 8)));
    return map;
}

// Switches off the object's whole bounding box, clipped to the map's 1024 rows; the ends of rows
// and channels are exclusive. Row 1, channel 10 of the map is bit 2 of byte 1 * 32 + 1 = 33.
// Another object reaching into the box would lose its cells too, so callers have to pick one that
// stands alone.
void clear_cells(QByteArray& map, int64_t map_row, const belt::ObjectExtent& o)
{
    for (int64_t r = std::max(o.row_begin, map_row); r < std::min(o.row_end, map_row + 1024); ++r)
        for (int c = o.channel_begin; c < o.channel_end; ++c)
            map[int((r - map_row) * 32 + c / 8)] = char(uint8_t(map[int((r - map_row) * 32 + c / 8)]) & ~(1u << (c % 8)));
}

// The simulated encoder of these runs: one pulse a millisecond.
int64_t position_at(int64_t ns) { return ns / 1000000; }
int64_t time_of_position(int64_t pulses) { return pulses * 1000000; }

std::string log_time(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld ", (long long)(ns / 1000000000), (long long)(ns % 1000000000 / 1000));
    return text;
}

// A run as the plant records it: origins of the emitted maps, the maps the
// lower machine received (here all of them, each 10 ms after its frames'
// last line) and its log: "st" when the first frame's first line passes the
// cameras, "sp" 500 lines after the last stretch has passed the valves.
struct Run {
    std::vector<PairOrigin> origins;
    std::vector<SavedValveMap> received;
    int64_t delay = 0;
    int64_t start_ns = time_of_position(first_row);
    int64_t stop_ns = 0;

    explicit Run(int maps = map_count)
    {
        for (int k = 0; k < maps; ++k) {
            const int64_t row = first_row + int64_t(k) * 1024;
            const QByteArray map = truth_map(row);
            PairOrigin o;
            o.index = uint64_t(k);
            o.classified = true;
            o.rgb_first_line = row;
            o.spectral_first_line = row + 2;
            o.spectral_last_line = row + 2 + 1020;
            o.last_line_ns = time_of_position(row + 1024);
            o.map_hash = valve_map_hash(reinterpret_cast<const uint8_t*>(map.constData()), size_t(map.size()));
            origins.push_back(o);
            received.push_back({uint32_t(k), o.last_line_ns + 10000000, map});
        }
        stop_ns = time_of_position(first_row + (maps + 1) * 1024 + 500);
    }
    // The lower machine's log, as lower_machine_sim writes it: in time order.
    std::string log() const
    {
        std::vector<std::pair<int64_t, std::string>> lines = {
            {start_ns - 5000000000, "connected 1"},
            {start_ns - 30000, "frame sa " + std::to_string(delay)},
            {start_ns, "frame st [1 byte ff]"},
            {stop_ns, "frame sp [1 byte ff]"},
        };
        for (const SavedValveMap& m : received)
            lines.push_back({m.time_ns, "frame da [32768 bytes]"});
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text;
        for (const auto& [ns, what] : lines)
            text += log_time(ns) + what + "\n";
        return text;
    }
    SortingReport report(const PlantCounts& counts = {}, const RunFacts& facts = {}) const
    {
        return make_sorting_report(origins, received, lower_runs(parse_lower_log(log()), position_at), scene(), counts,
                                   facts);
    }
    std::vector<PlacedMap> placed() const
    {
        std::vector<PlacedMap> maps;
        for (size_t k = 0; k < received.size(); ++k)
            maps.push_back({*origins[k].rgb_first_line, reinterpret_cast<const uint8_t*>(received[k].map.constData())});
        return maps;
    }
};

// Objects lying wholly inside the rows.
int objects_within(int64_t begin, int64_t end)
{
    int n = 0;
    // objects_in also returns objects that merely reach into the rows. Those are left out here, to
    // match the score, which counts them as partly covered.
    for (const belt::ObjectExtent& o : scene().objects_in(begin, end))
        n += o.row_begin >= begin && o.row_end <= end;
    return n;
}

}  // namespace

class TestSortingReport : public QObject {
    Q_OBJECT
private slots:
    void maps_over_the_foreign_matter_hit_everything_and_nothing_else()
    {
        const Run run;
        const int64_t end = first_row + map_count * 1024;
        const BeltScore s = score_maps(run.placed(), scene());
        QCOMPARE(s.objects, objects_within(first_row, end));
        QVERIFY(s.objects >= 10);
        // An object in the range is either scored or partly covered, so the two counts together
        // must give all that the scene reports there.
        QCOMPARE(s.objects + s.partly_covered, int(scene().objects_in(first_row, end).size()));
        QCOMPARE(s.hit, s.objects);
        QVERIFY(s.missed.empty());
        QCOMPARE(s.foreign_cells_fired, s.foreign_cells);
        QCOMPARE(s.fired_outside_foreign, int64_t(0));
        QCOMPARE(s.cells, int64_t(map_count) * 1024 * 256);
        // Holds only because these maps fire over exactly the foreign cells: what did not fire is
        // then the good material.
        QCOMPARE(s.good_cells + s.fired, s.cells);
        int by_material = 0;
        for (const MaterialScore& m : s.by_material)
            by_material += m.objects;
        QCOMPARE(by_material, s.objects);
    }

    void an_object_without_fired_valves_is_missed()
    {
        Run run;
        // The first row of map 2, the one changed below. The target must lie wholly in it, or
        // cells in a neighbouring map could still hit it.
        const int64_t row = first_row + 2 * 1024;
        belt::ObjectExtent target{};
        bool found = false;
        for (const belt::ObjectExtent& o : scene().objects_in(row, row + 1024)) {
            // Alone in its box, so clearing the box clears no other object.
            if (o.row_begin >= row && o.row_end <= row + 1024 &&
                scene().objects_in(o.row_begin, o.row_end).size() == 1) {
                target = o;
                found = true;
                break;
            }
        }
        QVERIFY(found);
        clear_cells(run.received[2].map, row, target);
        const BeltScore s = score_maps(run.placed(), scene());
        QCOMPARE(s.hit, s.objects - 1);
        QCOMPARE(int(s.missed.size()), 1);
        QCOMPARE(s.missed[0].material, target.material);
        QCOMPARE(s.missed[0].row_begin, target.row_begin);
        QVERIFY(s.foreign_cells_fired < s.foreign_cells);
    }

    void valves_fired_beside_the_matter_count_as_good_material_rejected()
    {
        Run run;
        // Every valve of one row of the first map, which holds some foreign matter.
        const std::vector<uint8_t> cells = scene().foreign_map(first_row + 500, 1);
        // The foreign cells of that row were already firing in the map, so only the other 256 -
        // foreign cells become new false firings.
        const int foreign = int(std::count(cells.begin(), cells.end(), uint8_t(1)));
        for (int b = 0; b < 32; ++b)
            run.received[0].map[500 * 32 + b] = char(0xFF);
        const SortingReport r = run.report();
        QCOMPARE(r.belt.fired_outside_foreign, int64_t(256 - foreign));
        // Both shares have the same numerator but different denominators: all fired cells for the
        // first, all good cells for the second.
        QCOMPARE(r.false_reject_share(), double(256 - foreign) / double(r.belt.fired));
        QCOMPARE(r.good_rejected_share(), double(256 - foreign) / double(r.belt.good_cells));
        // The emitted map had none of it: the lower machine got another map.
        QCOMPARE(r.first_mismatch, std::optional<uint64_t>(0));
        QVERIFY(!r.in_order());
    }

    void the_sequence_check_finds_swapped_and_missing_maps_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("in_order");
        QTest::addColumn<int>("first_mismatch");   // -1: none
        QTest::addColumn<int>("matching");
        // In the first row every map matches and nothing is out of order, which is the one case
        // where the report may claim a full sequence.
        QTest::newRow("as emitted") << "none" << true << -1 << map_count;
        QTest::newRow("two swapped") << "swap 3 4" << false << 3 << map_count - 2;
        // The five maps that arrived are all in their places, so there is no mismatch to point at,
        // yet the run must not count as in order.
        QTest::newRow("the last missing") << "drop last" << false << -1 << map_count - 1;
        // Maps 0 and 1 match. After that the old map 3 arrives as number 2, and each later map is
        // off by one, so only two match.
        QTest::newRow("one missing in the middle") << "drop 2" << false << 2 << 2;
    }
    void the_sequence_check_finds_swapped_and_missing_maps()
    {
        QFETCH(QString, change);
        QFETCH(bool, in_order);
        QFETCH(int, first_mismatch);
        QFETCH(int, matching);
        Run run;
        if (change == "swap 3 4") {
            // Only the bytes change places while index and time stay, so positions 3 and 4 both
            // mismatch and four of six still match.
            std::swap(run.received[3].map, run.received[4].map);
        } else if (change == "drop last") {
            run.received.pop_back();
        } else if (change == "drop 2") {
            // The lower machine numbers what it receives.
            run.received.erase(run.received.begin() + 2);
            for (size_t k = 0; k < run.received.size(); ++k)
                run.received[k].index = uint32_t(k);
        }
        const SortingReport r = run.report();
        QCOMPARE(r.in_order(), in_order);
        QCOMPARE(r.first_mismatch.has_value(), first_mismatch >= 0);
        if (first_mismatch >= 0)
            QCOMPARE(int(*r.first_mismatch), first_mismatch);
        QCOMPARE(int(r.maps_matching), matching);
        // The sentence in the text must appear exactly when the check passes, so the wording
        // cannot contradict the figure.
        QCOMPARE(QString::fromStdString(report_text(r)).contains("every one in order, none missing"), in_order);
    }

    void placement_figures_follow_the_frames_on_the_belt()
    {
        Run run;
        SortingReport r = run.report();
        // Colour first line minus spectral first line: row - (row + 2) = -2, the same for all
        // maps, so smallest and largest agree.
        QCOMPARE(r.offset_min, std::optional<int64_t>(-2));
        QCOMPARE(r.offset_max, std::optional<int64_t>(-2));
        QCOMPARE(r.rgb_gaps, 0);
        QCOMPARE(r.spectral_frames_short, 0);
        // A spectral frame with lines lost; a gap between frames of one run;
        // a new run may start anywhere on the belt.
        run.origins[1].spectral_last_line = *run.origins[1].spectral_first_line + 1000;
        // Eight rows too far along within run 0, which is the single gap expected.
        run.origins[3].rgb_first_line = *run.origins[3].rgb_first_line + 8;
        for (int k = 4; k < map_count; ++k)
            run.origins[k].run = 1;
        run.origins[4].rgb_first_line = *run.origins[4].rgb_first_line + 5000;
        // Exactly 1024 rows after the shifted map 4, so the second run has no gap inside it.
        // Without this line map 5 would add one.
        run.origins[5].rgb_first_line = *run.origins[4].rgb_first_line + 1024;
        // A map without a colour position is counted as unplaced. The test goes through report and
        // not placed, which would read the empty optional.
        run.origins[2].rgb_first_line.reset();
        r = run.report();
        QCOMPARE(r.spectral_frames_short, 1);
        QCOMPARE(r.rgb_gaps, 1);
        QCOMPARE(r.maps_unplaced, uint64_t(1));
    }

    void latency_runs_from_the_last_camera_line_to_the_lower_machine()
    {
        Run run;
        for (int k = 0; k < map_count; ++k)
            run.received[k].time_ns = run.origins[k].last_line_ns + (k + 1) * 10000000ll;   // 10, 20 ... 60 ms
        run.origins[5].last_line_ns = 0;   // unknown: not counted
        const SortingReport r = run.report();
        // With map 5 left out the values are 10, 20, 30, 40 and 50 ms: the median is 30, and the
        // slowest is map 4.
        QCOMPARE(r.latency.count, 5);
        QCOMPARE(r.latency.median_ms, 30.0);
        QCOMPARE(r.latency.max_ms, 50.0);
        QCOMPARE(r.slowest_map, std::optional<uint64_t>(4));
    }

    // A map whose frames were complete before a stop but that reached the
    // lower machine after it is told apart: the stop holds the GUI thread.
    void maps_a_stop_overtook_are_told_apart()
    {
        Run run;
        for (int k = 0; k < map_count; ++k)
            run.received[k].time_ns = run.origins[k].last_line_ns + 10000000;   // 10 ms each
        run.received[3].time_ns = run.origins[3].last_line_ns + 900000000;      // 900 ms
        RunFacts facts;
        // Map 3 has its last line at 4.000 s, the stop comes at 4.001 s and the map arrives at
        // 4.900 s, so the stop falls between the two. Map 2 had arrived at 3.010 s and map 4 is
        // complete only at 5.000 s, so neither is affected.
        facts.stop_ns = {run.origins[3].last_line_ns + 1000000};
        const SortingReport r = run.report({}, facts);
        QCOMPARE(r.latency.count, 5);
        QCOMPARE(r.latency.max_ms, 10.0);
        QCOMPARE(r.latency_past_stop.count, 1);
        QCOMPARE(r.latency_past_stop.max_ms, 900.0);
    }

    // Below 100 maps a 99th percentile by rank is the slowest map: the
    // report says over how many it is taken, and when it is the maximum.
    void p99_says_what_it_is_taken_over_data()
    {
        QTest::addColumn<int>("maps");
        QTest::addColumn<QString>("expected");
        // The rank is 99 % of the count, rounded up: 4.95 gives the 5th value of 5, 98.01 the 99th
        // of 99, and 198 the 198th of 200. Only the last differs from the maximum.
        QTest::newRow("5 maps") << 5 << "99th percentile 5.0 ms over 5 maps (under 100: the maximum), max 5.0 ms";
        QTest::newRow("99 maps") << 99 << "99th percentile 99.0 ms over 99 maps (under 100: the maximum), max 99.0 ms";
        QTest::newRow("200 maps") << 200 << "99th percentile 198.0 ms over 200 maps, max 200.0 ms";
    }
    void p99_says_what_it_is_taken_over()
    {
        QFETCH(int, maps);
        QFETCH(QString, expected);
        std::vector<int64_t> ns;
        for (int i = 1; i <= maps; ++i)
            ns.push_back(int64_t(i) * 1000000);   // 1, 2 ... ms
        SortingReport r;
        // The same values go into both spreads, so one expected text serves for both: the latency
        // line speaks of maps, the classifying line of pairs.
        r.latency = spread_of(ns);
        r.classify = spread_of(ns);
        const QString text = QString::fromStdString(report_text(r));
        QVERIFY2(text.contains(expected), qPrintable(text));
        QVERIFY2(text.contains(QString(expected).replace(" maps", " pairs")), qPrintable(text));
        // The line break belongs to the search text, so that a longer number beginning with the
        // same digits does not pass.
        QVERIFY(QString::fromStdString(report_values(r)).contains(QString("classify_pairs %1\n").arg(maps)));
    }

    void spread_data()
    {
        QTest::addColumn<QVector<int>>("ms");
        QTest::addColumn<double>("median");
        QTest::addColumn<double>("p99");
        QTest::newRow("one") << QVector<int>{7} << 7.0 << 7.0;
        // With an even count the median is the lower of the two middle values, 3 and not the mean
        // 6. The larger value comes first to show that the input need not be sorted.
        QTest::newRow("two") << QVector<int>{9, 3} << 3.0 << 9.0;
        QVector<int> hundred;
        for (int i = 100; i >= 1; --i)
            hundred << i;
        QTest::newRow("1 to 100") << hundred << 50.0 << 99.0;
        QVector<int> outlier(200, 5);
        // The 99th percentile of 200 values is the 198th in order, so a single outlier leaves it
        // at 5. The maximum still has to show the 400.
        outlier[17] = 400;
        QTest::newRow("one outlier in 200") << outlier << 5.0 << 5.0;
    }
    void spread()
    {
        QFETCH(QVector<int>, ms);
        QFETCH(double, median);
        QFETCH(double, p99);
        std::vector<int64_t> ns;
        for (int v : ms)
            ns.push_back(int64_t(v) * 1000000);
        const Spread s = spread_of(ns);
        QCOMPARE(s.count, ms.size());
        QCOMPARE(s.median_ms, median);
        QCOMPARE(s.p99_ms, p99);
        QCOMPARE(s.max_ms, double(*std::max_element(ms.begin(), ms.end())));
    }

    void memory_trend_data()
    {
        QTest::addColumn<QVector<int>>("kib");
        QTest::addColumn<bool>("judged");
        QTest::addColumn<int>("settled");
        QTest::addColumn<int>("max");
        QTest::addColumn<double>("growth");
        // Settling takes three samples here.
        QTest::newRow("too short to judge") << QVector<int>{100, 200, 300} << false << 0 << 0 << 0.0;
        // The settled figure is the level at the third sample, and growth is the rise of the
        // maximum above it, as a share of it.
        QTest::newRow("flat after settling") << QVector<int>{100, 300, 400, 400, 400} << true << 400 << 400 << 0.0;
        // (408 - 400) / 400 = 0.02.
        QTest::newRow("creeping up") << QVector<int>{100, 300, 400, 404, 408} << true << 400 << 408 << 0.02;
        // Growth follows the peak, (500 - 400) / 400 = 0.25, even though the last sample is back
        // at the settled level.
        QTest::newRow("a peak, then back") << QVector<int>{100, 300, 400, 500, 400} << true << 400 << 500 << 0.25;
        // A fall below the settled level gives zero growth, not a negative figure.
        QTest::newRow("falling") << QVector<int>{500, 500, 500, 300} << true << 500 << 500 << 0.0;
    }
    void memory_trend()
    {
        QFETCH(QVector<int>, kib);
        QFETCH(bool, judged);
        QFETCH(int, settled);
        QFETCH(int, max);
        QFETCH(double, growth);
        const std::vector<uint64_t> samples(kib.begin(), kib.end());
        // The leading colons are needed because this slot has the same name and would hide the
        // function.
        const auto t = ::memory_trend(samples, 3);
        QCOMPARE(t.has_value(), judged);
        // Nothing more can be compared without a judgement, and reading the empty optional would
        // be undefined.
        if (!t)
            return;
        QCOMPARE(int(t->settled_kib), settled);
        QCOMPARE(int(t->max_kib), max);
        QCOMPARE(int(t->end_kib), kib.back());
        QCOMPARE(t->growth, growth);
    }

    void the_lower_machine_log_gives_its_runs()
    {
        // One pulse a millisecond: the times read as belt lines.
        const std::string log = "1.000000 lower machine to 127.0.0.1:13452\n"
                                "1.000100 connected 1\n"
                                "2.000000 frame da [32768 bytes]\n"
                                "3.000000 frame sa 250\n"
                                "3.000010 frame sc 1\n"
                                "3.000020 frame st [1 byte ff]\n"
                                "4.500000 frame da [32768 bytes]\n"
                                "not a log line\n"
                                "5.000000 frame da [32768 bytes]\n"
                                "9.000000 frame sp [1 byte ff]\n"
                                "9.500000 frame da [32768 bytes]\n"
                                "10.000000 disconnected 1 closed by the system\n"
                                "11.000000 connected 2\n"
                                "12.000000 frame st [1 byte ff]\n"
                                "13.000000 frame da [32768 bytes]\n"
                                "20.000000 quit\n";
        const LowerRuns r = lower_runs(parse_lower_log(log), position_at);
        QCOMPARE(r.maps, uint64_t(5));
        QCOMPARE(r.maps_outside_runs, uint64_t(2));   // before the first "st", after the "sp"
        QCOMPARE(int(r.runs.size()), 2);
        QCOMPARE(r.runs[0].start_position, int64_t(3000));
        QCOMPARE(r.runs[0].end_position, int64_t(9000));
        QCOMPARE(r.runs[0].delay, int64_t(250));
        QCOMPARE(int(r.runs[0].maps.size()), 2);
        QCOMPARE(r.runs[0].maps[0].received, size_t(1));
        QCOMPARE(r.runs[0].maps[0].position, int64_t(4500));
        QCOMPARE(r.runs[0].maps[1].received, size_t(2));
        // A new link is told its delay anew; the log's end ends the run.
        QCOMPARE(r.runs[1].start_position, int64_t(12000));
        QCOMPARE(r.runs[1].end_position, int64_t(20000));
        QCOMPARE(r.runs[1].delay, int64_t(0));
        QCOMPARE(int(r.runs[1].maps.size()), 1);
        QCOMPARE(r.runs[1].maps[0].received, size_t(4));
    }

    // Maps scored where the lower machine fires them, whatever belt their
    // frames showed; the hit figure equals a recount from its log.
    void maps_are_scored_on_the_slot_they_fired_on_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("off_stretch");     // of 6 maps
        QTest::addColumn<int>("largest");         // frame's first line - slot's
        QTest::addColumn<int>("late");
        QTest::addColumn<int>("without_map");
        QTest::addColumn<int>("slot_left_out");   // -1: none; else its objects are missed
        // The spectral frame's first line lies 2 lines after the RGB frame's.
        QTest::newRow("on their slots") << "none" << 0 << 2 << 0 << 0 << -1;
        QTest::newRow("a frame ahead") << "shift 1024" << 6 << 1026 << 0 << 0 << -1;
        QTest::newRow("300 lines ahead") << "shift 300" << 6 << 302 << 0 << 0 << -1;
        QTest::newRow("a frame behind") << "shift -1024" << 6 << -1024 << 0 << 0 << -1;
        QTest::newRow("the last map lost") << "drop last" << 0 << 2 << 0 << 1 << 5;
        QTest::newRow("map 2 after its stretch passed the valves") << "late 2" << 0 << 2 << 1 << 0 << 2;
        QTest::newRow("map 2 as late, with a delay that waits for it") << "late 2 delay" << 0 << 2 << 0 << 0 << -1;
    }
    void maps_are_scored_on_the_slot_they_fired_on()
    {
        QFETCH(QString, change);
        QFETCH(int, off_stretch);
        QFETCH(int, largest);
        QFETCH(int, late);
        QFETCH(int, without_map);
        QFETCH(int, slot_left_out);
        Run run;
        if (change.startsWith("shift")) {
            // Frames counted off: each map shows the belt `shift` lines from its slot.
            const int shift = change.mid(6).toInt();
            for (int k = 0; k < map_count; ++k) {
                const int64_t row = first_row + int64_t(k) * 1024 + shift;
                run.received[k].map = truth_map(row);
                run.origins[k].rgb_first_line = row;
                run.origins[k].spectral_first_line = row + 2;
                run.origins[k].map_hash = valve_map_hash(
                    reinterpret_cast<const uint8_t*>(run.received[k].map.constData()), size_t(map_bytes));
            }
        } else if (change == "drop last") {
            run.received.pop_back();
        } else if (change.startsWith("late 2")) {
            // One line after slot 2's last row passed the valves (D = 0).
            run.received[2].time_ns = time_of_position(first_row + 4 * 1024 + 1);
            if (change.endsWith("delay")) {
                run.delay = 200;
                run.stop_ns += time_of_position(200);
            }
        }
        const SortingReport r = run.report();
        const SlotFigures& f = r.firing;
        QCOMPARE(f.runs, uint64_t(1));
        QCOMPARE(f.owed, uint64_t(map_count));
        QCOMPARE(int(f.maps_late), late);
        QCOMPARE(int(f.slots_without_map), without_map);
        QCOMPARE(int(f.slots_fired), map_count - late - without_map);
        QCOMPARE(int(f.maps_off_stretch), off_stretch);
        QCOMPARE(int(f.maps_compared), map_count - late - without_map);
        QCOMPARE(f.offset_largest, std::optional<int64_t>(largest));

        const Recount expected = recount(run.log(), run.received, scene(), position_at);
        QCOMPARE(r.belt.objects, expected.judged);
        QCOMPARE(r.belt.objects, objects_within(first_row, first_row + map_count * 1024));
        QCOMPARE(r.belt.hit, expected.hit);
        if (change.startsWith("shift")) {
            QVERIFY2(expected.hit < expected.judged, "maps a frame or 300 lines off miss objects");
            // Scored on their frames' own lines the same maps hit everything.
            QCOMPARE(r.on_frames.hit, r.on_frames.objects);
        }
        if (slot_left_out >= 0) {
            // Maps on every other slot fire over every foreign cell of theirs.
            const int64_t slot = first_row + slot_left_out * 1024;
            QVERIFY(objects_within(slot, slot + 1024) > 0);
            QCOMPARE(expected.hit, expected.judged - objects_within(slot, slot + 1024));
        } else if (!change.startsWith("shift")) {
            QCOMPARE(expected.hit, expected.judged);
        }
    }

    // The run's last stretches, still before the valves when it stopped,
    // and maps the lower machine got outside a run are not judged.
    void stretches_past_the_stop_and_maps_outside_a_run_are_not_judged()
    {
        Run run;
        run.stop_ns = time_of_position(first_row + 5 * 1024 + 1023);   // slot 4's rows still passing
        const SortingReport r = run.report();
        QCOMPARE(r.firing.owed, uint64_t(4));
        QCOMPARE(r.firing.maps_outside_runs, uint64_t(1));            // map 5 came after the stop
        QCOMPARE(r.firing.slots_fired, uint64_t(4));
        QCOMPARE(r.belt.objects, objects_within(first_row, first_row + 4 * 1024));
        QCOMPARE(r.belt.objects, recount(run.log(), run.received, scene(), position_at).judged);
        QCOMPARE(r.belt.hit, r.belt.objects);
        const QString text = QString::fromStdString(report_text(r));
        QVERIFY2(text.contains("4 stretches of belt passed the valves in 1 run: 4 fired by their map, 0 maps late, "
                               "0 without a map"),
                 qPrintable(text));
        QVERIFY2(text.contains("1 maps before a \"st\" or after a \"sp\""), qPrintable(text));
    }

    void the_figures_for_programs()
    {
        PlantCounts counts;
        counts.pairs_handled = map_count;
        counts.spectral_frames = map_count + 1;
        counts.rgb_frames = map_count;
        RunFacts facts;
        facts.lamp_seconds_before = 100;
        facts.lamp_seconds_after = 131;
        facts.run_seconds_before = 7;
        facts.run_seconds_after = 38;
        facts.monitor_lamp_seconds = 131;
        const QStringList lines = QString::fromStdString(report_values(Run().report(counts, facts))).split('\n');
        for (const char* expected : {"pairs_handled 6", "spectral_frames 7", "maps_in_order 1", "hit_share 1",
                                     "false_reject_share 0", "lamp_seconds_added 31", "run_seconds_added 31",
                                     "monitor_lamp_seconds 131", "offset_min -2", "slots 6", "slots_fired 6",
                                     "maps_late 0", "slots_without_map 0", "maps_off_stretch 0",
                                     "stretch_offset_largest 2", "stretch_offset_typical 2"})
            QVERIFY2(lines.contains(expected), expected);
        // Nothing is claimed that was not measured.
        QVERIFY(!QString::fromStdString(report_values(Run().report())).contains("lamp_seconds_added"));
    }
};

QTEST_APPLESS_MAIN(TestSortingReport)
#include "test_sorting_report.moc"
