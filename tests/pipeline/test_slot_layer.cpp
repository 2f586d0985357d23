// Laying places onto the lower machine's slots, against the belt itself:
// each place's map marks, in every row, the channel of the encoder pulse
// that row saw (pulse mod 256), so a slot map is right when each of its rows
// marks the pulse that row of the slot passes, or nothing where no place saw
// the belt.

#include "pipeline/slot_layer.h"

#include <QtTest>

#include <cstring>

#include <map>
#include <optional>
#include <vector>

namespace {

constexpr int64_t slot = SlotLayer::slot_pulses;
constexpr int row_bytes = SlotLayer::row_bytes;

std::vector<uint8_t> place_map(int64_t start)
{
    std::vector<uint8_t> map(valve_map_bytes, 0);
    for (int r = 0; r < mask_rows; ++r) {
        const int c = int((start + r) % valve_channels);
        map[size_t(r) * row_bytes + size_t(c / 8)] = uint8_t(1u << (c % 8));
    }
    return map;
}

// The pulse a slot row marks, or none; -2 when it marks more than one.
int64_t marked(const std::vector<uint8_t>& map, int row)
{
    int64_t found = -1;
    for (int c = 0; c < valve_channels; ++c)
        if (map[size_t(row) * row_bytes + size_t(c / 8)] & (1u << (c % 8)))
            found = found < 0 ? c : -2;
    return found;
}

struct Laid {
    std::vector<std::vector<uint8_t>> maps;
    std::vector<SlotLayer::Slot> slot_of;
    uint8_t scratch[valve_map_bytes];
};

struct Layer {
    SlotLayer layer;
    Laid out;
    SlotLayer::Buffer buffer() { return [this] { return out.scratch; }; }
    SlotLayer::Done done()
    {
        return [this](const uint8_t* map, const SlotLayer::Slot& s) {
            out.maps.emplace_back(map, map + valve_map_bytes);
            out.slot_of.push_back(s);
        };
    }
    int lay(int64_t place, std::optional<int64_t> start, std::optional<int64_t> map_start = std::nullopt)
    {
        const std::vector<uint8_t> m = place_map(map_start.value_or(start.value_or(place * slot)));
        return layer.lay(m.data(), place, start, buffer(), done());
    }
};

// Where the belt's frames lie: start pulses of consecutive places.
struct Place {
    int64_t place;
    int64_t start;
};

// Where a place's rows are laid: where it lies, or its slot's start when it
// begins at most `snap` pulses before that.
int64_t laid_at(int64_t start, int64_t anchor)
{
    const int64_t into = ((start - anchor) % slot + slot) % slot;
    return into > slot - SlotLayer::snap - 1 ? start + (slot - into) : start;
}

// Every row of every slot map sent against the belt: each place covering
// the pulse that row passes marks its own pulse there, nothing else does.
// Empty when right.
QString check_rows(const std::vector<std::vector<uint8_t>>& maps, size_t first_map, int64_t anchor,
                   const std::vector<Place>& places)
{
    for (size_t k = first_map; k < maps.size(); ++k)
        for (int j = 0; j < mask_rows; ++j) {
            const int64_t pulse = anchor + int64_t(k - first_map) * slot + j;
            uint8_t want[row_bytes] = {};
            for (const Place& p : places) {
                const int64_t laid = laid_at(p.start, anchor);
                if (pulse >= laid && pulse < laid + slot) {
                    const int64_t c = (pulse - laid + p.start) % valve_channels;
                    want[c / 8] = uint8_t(want[c / 8] | (1u << (c % 8)));
                }
            }
            if (std::memcmp(want, maps[k].data() + size_t(j) * row_bytes, row_bytes) != 0)
                return QString("slot %1 row %2: marks %3, the belt there is %4")
                    .arg(k - first_map).arg(j).arg(marked(maps[k], j)).arg(pulse % valve_channels);
        }
    return QString();
}

}  // namespace

class TestSlotLayer : public QObject {
    Q_OBJECT
private slots:
    void every_row_fires_on_the_pulse_it_saw_data()
    {
        QTest::addColumn<QVector<qlonglong>>("starts");   // of places 0, 1, 2 ...; -1: start unknown
        QTest::newRow("on the slots") << QVector<qlonglong>{0, 1024, 2048, 3072, 4096};
        // The RGB camera missed 300 pulses in place 2: the belt between is
        // in no frame, and every later place lies 300 rows into its slot.
        QTest::newRow("300 pulses missed") << QVector<qlonglong>{0, 1024, 2048 + 300, 3072 + 300, 4096 + 300, 5120 + 300};
        // Started 700 pulses after "st": slot 0 waits for place 0 alone.
        QTest::newRow("cameras began after st") << QVector<qlonglong>{700, 1724, 2748, 3772};
        // A place without its RGB frame lies where the ones before put it.
        QTest::newRow("a place's start unknown") << QVector<qlonglong>{300, 1324, -1, 3372, 4396};
    }
    void every_row_fires_on_the_pulse_it_saw()
    {
        QFETCH(QVector<qlonglong>, starts);
        Layer l;
        l.layer.begin(0);
        std::vector<Place> belt;
        int64_t grid = 0;
        int64_t last_start = 0;
        for (int p = 0; p < starts.size(); ++p) {
            std::optional<int64_t> start;
            if (starts[p] >= 0) {
                start = starts[p];
                grid = starts[p] - p * slot;
            }
            last_start = start.value_or(grid + p * slot);
            belt.push_back({p, last_start});
            const size_t before = l.out.maps.size();
            l.lay(p, start, last_start);
            // A slot goes out with the place that begins in it: every slot
            // beginning at or before that place's start is out.
            QCOMPARE(int64_t(l.out.maps.size()), last_start / slot + 1);
            QVERIFY(l.out.maps.size() > before);
        }
        const QString wrong = check_rows(l.out.maps, 0, 0, belt);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(l.layer.rows_lost(), uint64_t(0));
    }

    void a_drift_keeps_one_map_a_place_across_the_wrap()
    {
        // Three pulses a frame missed for 400 frames; the places follow the
        // placer's grid, which moves a place on when the phase wraps.
        Layer l;
        l.layer.begin(0);
        std::vector<Place> belt;
        int64_t start = 0;
        for (int i = 0; i < 400; ++i, start += slot + 3) {
            const int64_t place = (start + SlotLayer::snap) / slot;
            belt.push_back({place, start});
            const size_t before = l.out.maps.size();
            l.lay(place, start);
            QCOMPARE(int64_t(l.out.maps.size()), place + 1);
            // A skipped place is a slot that only rows owed from before fill.
            QVERIFY(l.out.maps.size() - before <= 2);
        }
        const QString wrong = check_rows(l.out.maps, 0, 0, belt);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    void a_place_just_before_its_slot_is_laid_at_its_start()
    {
        // Five pulses early: within what time stamps can tell, laid at the
        // slot's start and sent at once, not a whole place later.
        Layer l;
        l.layer.begin(0);
        QCOMPARE(l.lay(0, 0), 1);
        QCOMPARE(l.lay(1, 1019), 1);
        QCOMPARE(l.out.slot_of.at(1).rows_moved, 0);
        QCOMPARE(marked(l.out.maps.at(1), 0), int64_t(1019 % valve_channels));
        QCOMPARE(marked(l.out.maps.at(1), 1023), int64_t((1019 + 1023) % valve_channels));
        // Place 0's slot went out whole before, with its own rows.
        QCOMPARE(marked(l.out.maps.at(0), 1019), int64_t(1019 % valve_channels));
    }

    void a_new_st_counts_slots_from_its_pulse()
    {
        Layer l;
        l.layer.begin(0);
        std::vector<Place> belt;
        for (int p = 0; p < 5; ++p) {
            belt.push_back({p, p * slot + 100});
            l.lay(p, p * slot + 100);
        }
        // "st" again when the encoder was at 4700, inside place 4 (which
        // began at 4196): its rows from 4700 on are owed to the new slot 0.
        const size_t first = l.out.maps.size();
        l.layer.reanchor(4700, l.buffer(), l.done());
        QCOMPARE(l.out.maps.size(), first);
        for (int p = 5; p < 9; ++p) {
            belt.push_back({p, p * slot + 100});
            l.lay(p, p * slot + 100);
        }
        QCOMPARE(l.out.slot_of.at(first).slot, int64_t(0));
        QCOMPARE(l.out.slot_of.back().slot, int64_t(l.out.maps.size() - first - 1));
        const QString wrong = check_rows(l.out.maps, first, 4700, belt);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(l.layer.rows_lost(), uint64_t(0));
    }

    void an_anchor_behind_the_newest_place_sends_its_slots_at_once()
    {
        // The exchange is behind: places up to 2 laid when "st" was at 1500.
        Layer l;
        l.layer.begin(0);
        for (int p = 0; p < 3; ++p)
            l.lay(p, p * slot);
        const size_t first = l.out.maps.size();
        l.layer.reanchor(1500, l.buffer(), l.done());
        // Place 2 (2048-3072) begins in the new slot 0 (1500-2524).
        QCOMPARE(l.out.maps.size(), first + 1);
        QCOMPARE(l.out.slot_of.at(first).rows_moved, 548);
        // Rows of place 1 in slot 0 were sent before the new "st": nothing there.
        QCOMPARE(marked(l.out.maps.at(first), 0), int64_t(-1));
        QCOMPARE(marked(l.out.maps.at(first), 548), int64_t(2048 % valve_channels));
    }

    void rows_of_a_slot_gone_are_counted_lost()
    {
        // A camera placed anew half a place back: its head falls on a slot
        // that went out, its tail is still owed.
        Layer l;
        l.layer.begin(0);
        l.lay(0, 0);
        l.lay(1, 1024);
        QCOMPARE(l.lay(2, 1024 + 512), 0);
        QCOMPARE(l.layer.rows_lost(), uint64_t(512));
        l.lay(3, 3072);
        // Slot 2: the tail of the place laid back (rows 0-511), then nothing.
        QCOMPARE(l.out.maps.size(), size_t(4));
        QCOMPARE(marked(l.out.maps.at(2), 0), int64_t(2048 % valve_channels));
        QCOMPARE(marked(l.out.maps.at(2), 600), int64_t(-1));
        // Wholly on slots gone: all lost.
        QCOMPARE(l.lay(4, 0), 0);
        QCOMPARE(l.layer.rows_lost(), uint64_t(512 + 1024));
    }
};

QTEST_APPLESS_MAIN(TestSlotLayer)
#include "test_slot_layer.moc"
