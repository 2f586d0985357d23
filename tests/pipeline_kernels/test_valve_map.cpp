// Valve map builder: the layout and padding edge cases as a table, carries
// across frames, the padding clamp, and agreement with a plain byte loop.

#include "pipeline/valve_map.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

// A marked byte of a 1024 x 1024 mask. Four neighbouring columns make one channel, so column 13
// belongs to channel 3.
struct Pixel {
    int row;
    int column;
};

// Rows first_row..last_row of one channel set in a map.
struct Span {
    // Channels run from 0 to 255. Both row bounds are inclusive and stay within one frame, so a
    // run that crosses into the next frame takes a span in each.
    int channel;
    int first_row;
    int last_row;
};

// One step of a sequence. expected covers this frame's own marks and also what earlier frames
// carried into it, so a frame with empty masks can still expect spans.
struct Frame {
    QVector<Pixel> spec;
    QVector<Pixel> rgb;
    QVector<Span> expected;
};

using Bytes = std::vector<uint8_t>;

Bytes mask_with(const QVector<Pixel>& pixels)
{
    Bytes mask(mask_bytes, 0);
    for (const Pixel& p : pixels)
        mask[p.row * mask_columns + p.column] = 0xff;
    return mask;
}

// The map written down from its layout: channel c of row r is bit c % 8 of
// byte 32r + c / 8.
Bytes map_with(const QVector<Span>& spans)
{
    // Spans are or-ed in, so overlapping ones merge. Channel 25 of row 7 is byte 32 * 7 + 3 = 227,
    // bit 1.
    Bytes map(valve_map_bytes, 0);
    for (const Span& s : spans)
        for (int r = s.first_row; r <= s.last_row; ++r)
            map[32 * r + s.channel / 8] |= static_cast<uint8_t>(1u << (s.channel % 8));
    return map;
}

QString describe_difference(const Bytes& got, const Bytes& expected)
{
    for (size_t n = 0; n < got.size(); ++n)
        if (got[n] != expected[n])
            return QString("byte %1 (row %2, channels %3..%4): %5, expected %6")
                .arg(n)
                .arg(n / 32)
                .arg(n % 32 * 8)
                .arg(n % 32 * 8 + 7)
                .arg(got[n], 2, 16, QChar('0'))
                .arg(expected[n], 2, 16, QChar('0'));
    return QString();
}

// The builder written as plain byte loops, the way the algorithm reads, with
// int carries so paddings beyond 256 are carried in full.
struct ByteLoopBuilder {
    // Rows of the next frame still owed to each channel. The two masks keep separate carries, and
    // both survive between build calls, so frames must be passed in order.
    int carry[valve_channels] = {};
    int carry_rgb[valve_channels] = {};

    static void reduce(const uint8_t* mask, uint8_t* cells)
    {
        // Bytes 4p..4p+3 lie in one mask row because 1024 is a multiple of 4. Any non-zero value
        // marks the cell, and the result is exactly 0 or 1, which the padding and packing rely on.
        for (int p = 0; p < valve_cells; ++p)
            cells[p] = (mask[4 * p] | mask[4 * p + 1] | mask[4 * p + 2] | mask[4 * p + 3]) != 0;
    }

    // p counts the marked row itself: p = 3 at row 10 pads rows 10 to 12.
    static void pad(const uint8_t* cells, int p, int* carry_rows, uint8_t* padded)
    {
        std::fill(padded, padded + valve_cells, 0);
        for (int c = 0; c < valve_channels; ++c) {
            // The debt from the previous frame is paid before the cells are read, then cleared, so
            // a channel with no new run carries nothing further. build clamps the padding to 1025,
            // so a carry is at most 1024 rows and this loop stays inside the frame.
            for (int r = 0; r < carry_rows[c]; ++r)
                padded[r * valve_channels + c] = 1;
            carry_rows[c] = 0;
        }
        for (int r = 0; r < mask_rows; ++r) {
            for (int c = 0; c < valve_channels; ++c) {
                if (cells[r * valve_channels + c] != 1)
                    continue;
                padded[r * valve_channels + c] = 1;
                if (p <= 0)
                    continue;
                for (int k = r; k < r + p && k < mask_rows; ++k)
                    padded[k * valve_channels + c] = 1;
                // Rows are visited from the top, so a later mark overwrites the carry with a
                // larger one. With p = 10, row 1020 carries 6 and row 1023 then carries 9.
                if (r + p > mask_rows)
                    carry_rows[c] = p - (mask_rows - r);
            }
        }
    }

    Bytes build(const Bytes& mask, const Bytes& mask_rgb, int padding)
    {
        const int p = std::min(padding, max_padding);
        Bytes cells(valve_cells), cells_rgb(valve_cells), padded(valve_cells),
            padded_rgb(valve_cells);
        reduce(mask.data(), cells.data());
        reduce(mask_rgb.data(), cells_rgb.data());
        pad(cells.data(), p, carry, padded.data());
        pad(cells_rgb.data(), p, carry_rgb, padded_rgb.data());
        Bytes map(valve_map_bytes, 0);
        // Each term is 0 or 1 shifted to its own bit, so adding is the same as or-ing, and the
        // lowest channel takes the lowest bit.
        for (int n = 0; n < valve_map_bytes; ++n)
            for (int i = 0; i < 8; ++i)
                map[n] += static_cast<uint8_t>((padded[8 * n + i] | padded_rgb[8 * n + i]) << i);
        return map;
    }
};

// density is the chance of each byte being marked, not each cell. Marks take any value from 1 to
// 255, so a reduction that recognised only 0xff would show.
Bytes random_mask(std::mt19937& rng, double density)
{
    Bytes mask(mask_bytes, 0);
    std::bernoulli_distribution marked(density);
    std::uniform_int_distribution<int> value(1, 255);
    for (auto& b : mask)
        if (marked(rng))
            b = static_cast<uint8_t>(value(rng));
    return mask;
}

}  // namespace

// Lets QTest::addColumn and QFETCH carry the frame list in a QVariant. It has to stand at global
// scope, before the first use of the type.
Q_DECLARE_METATYPE(QVector<Frame>)

class TestValveMap : public QObject {
    Q_OBJECT
private slots:
    void single_pixel_bit_position_data();
    void single_pixel_bit_position();
    void frames_data();
    void frames();
    void reset_clears_carries();
    void carry_is_exposed_per_channel();
    void matches_byte_loop_data();
    void matches_byte_loop();
    void reduce_and_pack_match_byte_loops();
};

// The byte is 32 * row + column / 32 and the bit is column / 4 % 8. Row 5, column 13 gives byte
// 160, bit 3; row 2, column 32 is channel 8, so byte 65, bit 0.
void TestValveMap::single_pixel_bit_position_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("in_rgb");
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("bit");

    for (bool rgb : {false, true}) {
        const char* which = rgb ? "rgb" : "spec";
        QTest::addRow("%s row 5 column 13", which) << 5 << 13 << rgb << 160 << 3;
        QTest::addRow("%s row 1023 column 1023", which) << 1023 << 1023 << rgb << 32767 << 7;
        QTest::addRow("%s row 0 column 0", which) << 0 << 0 << rgb << 0 << 0;
        QTest::addRow("%s row 0 column 1023", which) << 0 << 1023 << rgb << 31 << 7;
        QTest::addRow("%s row 1023 column 0", which) << 1023 << 0 << rgb << 32736 << 0;
        QTest::addRow("%s row 0 column 7", which) << 0 << 7 << rgb << 0 << 1;
        QTest::addRow("%s row 2 column 32", which) << 2 << 32 << rgb << 65 << 0;
    }
}

void TestValveMap::single_pixel_bit_position()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(bool, in_rgb);
    QFETCH(int, byte);
    QFETCH(int, bit);

    const Bytes marked = mask_with({{row, column}});
    const Bytes empty(mask_bytes, 0);
    auto builder = std::make_unique<ValveMapBuilder>();
    // The map starts as 0xee, so a byte that build does not overwrite shows up as a difference.
    Bytes map(valve_map_bytes, 0xee);

    // One mask stays empty, so the bit can come only from the other; padding 1 adds no further
    // rows.
    builder->build(in_rgb ? empty.data() : marked.data(), in_rgb ? marked.data() : empty.data(), 1,
                   map.data());

    Bytes expected(valve_map_bytes, 0);
    expected[byte] = static_cast<uint8_t>(1u << bit);
    QVERIFY2(map == expected, qPrintable(describe_difference(map, expected)));
}

// Each row is a run of consecutive frames through one builder. padding_used is the value build
// should return, and a closing empty frame shows that no carry is left over.
void TestValveMap::frames_data()
{
    QTest::addColumn<int>("padding");
    QTest::addColumn<int>("padding_used");
    QTest::addColumn<QVector<Frame>>("frames");

    const Frame nothing{{}, {}, {}};

    QTest::newRow("all zero") << 1 << 1 << QVector<Frame>{nothing, nothing};
    QTest::newRow("columns 12..15 are one channel")
        << 1 << 1 << QVector<Frame>{{{{5, 12}, {5, 13}, {5, 14}, {5, 15}}, {}, {{3, 5, 5}}}};
    QTest::newRow("union of both masks")
        << 1 << 1
        << QVector<Frame>{
               {{{5, 13}, {300, 0}}, {{5, 14}, {7, 100}}, {{3, 5, 5}, {0, 300, 300}, {25, 7, 7}}}};
    // Zero and negative paddings behave like 1 but are returned unchanged, since only the upper
    // end is limited.
    for (int p : {0, 1, -5}) {
        QTest::addRow("P = %d marks only the cell", p)
            << p << p
            << QVector<Frame>{
                   {{{5, 13}, {1023, 1023}, {0, 0}},
                    {{200, 400}, {1022, 8}},
                    {{3, 5, 5}, {255, 1023, 1023}, {0, 0, 0}, {100, 200, 200}, {2, 1022, 1022}}},
                   nothing};
    }
    QTest::newRow("P = 2 at row 10")
        << 2 << 2 << QVector<Frame>{{{{10, 0}}, {}, {{0, 10, 11}}}, nothing};
    QTest::newRow("P = 2 at row 1022 stays in its frame")
        << 2 << 2 << QVector<Frame>{{{{1022, 17}}, {}, {{4, 1022, 1023}}}, nothing};
    QTest::newRow("P = 2 at row 1023 carries one row")
        << 2 << 2
        << QVector<Frame>{{{{1023, 17}}, {}, {{4, 1023, 1023}}}, {{}, {}, {{4, 0, 0}}}, nothing};
    QTest::newRow("P = 2 in the rgb mask at row 1023")
        << 2 << 2
        << QVector<Frame>{{{}, {{1023, 1023}}, {{255, 1023, 1023}}}, {{}, {}, {{255, 0, 0}}}, nothing};
    QTest::newRow("P = 1 at row 1023 carries nothing")
        << 1 << 1 << QVector<Frame>{{{}, {{1023, 8}}, {{2, 1023, 1023}}}, nothing};
    QTest::newRow("P = 3 at row 10")
        << 3 << 3 << QVector<Frame>{{{{10, 0}}, {}, {{0, 10, 12}}}, nothing};
    QTest::newRow("P = 4 at row 10")
        << 4 << 4 << QVector<Frame>{{{{10, 0}}, {}, {{0, 10, 13}}}, nothing};
    QTest::newRow("P = 4 in the rgb mask")
        << 4 << 4 << QVector<Frame>{{{}, {{10, 1020}}, {{255, 10, 13}}}, nothing};
    QTest::newRow("P = 3 at row 1022 carries one row")
        << 3 << 3
        << QVector<Frame>{{{{1022, 40}}, {}, {{10, 1022, 1023}}}, {{}, {}, {{10, 0, 0}}}, nothing};
    QTest::newRow("P = 3 at row 1023 carries two rows")
        << 3 << 3
        << QVector<Frame>{{{{1023, 40}}, {}, {{10, 1023, 1023}}}, {{}, {}, {{10, 0, 1}}}, nothing};
    // From row 1023 channel 10 has two rows left; from row 1022 channel 20 has one. Each mask's
    // carry ends at its own row in the next map.
    QTest::newRow("rgb carries on its own")
        << 3 << 3
        << QVector<Frame>{{{{1023, 40}}, {{1022, 80}}, {{10, 1023, 1023}, {20, 1022, 1023}}},
                          {{}, {}, {{10, 0, 1}, {20, 0, 0}}},
                          nothing};
    // Columns 0 and 1 are both channel 0. The mark at row 1020 would leave 6 rows and the one at
    // 1023 leaves 9, so rows 0..8 follow.
    QTest::newRow("carry is the furthest run of the channel")
        << 10 << 10
        << QVector<Frame>{{{{1020, 0}, {1023, 1}}, {}, {{0, 1020, 1023}}}, {{}, {}, {{0, 0, 8}}}};
    // Channel 0 is owed rows 0..5 and its mark at row 2 covers 2..11, which join to 0..11. Column
    // 4 is channel 1, with nothing owed.
    QTest::newRow("carry and marks of the next frame overlap")
        << 10 << 10
        << QVector<Frame>{{{{1020, 0}}, {}, {{0, 1020, 1023}}},
                          {{{2, 0}, {1, 4}}, {}, {{0, 0, 11}, {1, 1, 10}}},
                          nothing};
    QTest::newRow("a carry shorter than a new run")
        << 10 << 10
        << QVector<Frame>{
               {{{1022, 0}}, {}, {{0, 1022, 1023}}}, {{{0, 0}}, {}, {{0, 0, 9}}}, nothing};
    QTest::newRow("a carried run meets a mark at row 0")
        << 3 << 3
        << QVector<Frame>{{{{1023, 0}}, {}, {{0, 1023, 1023}}}, {{{0, 0}}, {}, {{0, 0, 2}}}, nothing};
    QTest::newRow("a carry is paid once, then the frame after starts clear")
        << 40 << 40
        << QVector<Frame>{{{{1020, 0}}, {}, {{0, 1020, 1023}}}, {{}, {}, {{0, 0, 35}}}, nothing, nothing};
    // The first frame leaves 4 rows and the second, after paying them, leaves 3 of its own. The
    // old carry must not be added to the new one.
    QTest::newRow("a run carried twice in a row")
        << 5 << 5
        << QVector<Frame>{{{{1023, 0}}, {}, {{0, 1023, 1023}}},
                          {{{1022, 0}}, {}, {{0, 0, 3}, {0, 1022, 1023}}},
                          {{}, {}, {{0, 0, 2}}},
                          nothing};
    QTest::newRow("P = 255 at row 1023 carries 254 rows")
        << 255 << 255
        << QVector<Frame>{{{{1023, 0}}, {}, {{0, 1023, 1023}}}, {{}, {}, {{0, 0, 253}}}, nothing};
    QTest::newRow("P = 256 carries 255 rows")
        << 256 << 256
        << QVector<Frame>{{{{1023, 0}}, {}, {{0, 1023, 1023}}}, {{}, {}, {{0, 0, 254}}}, nothing};
    QTest::newRow("P = 300 at row 1000 carries 276 rows")
        << 300 << 300
        << QVector<Frame>{
               {{{1000, 1023}}, {}, {{255, 1000, 1023}}}, {{}, {}, {{255, 0, 275}}}, nothing};
    // A carry of 256 no longer fits in eight bits, so a byte-sized count would wrap to 0 here.
    QTest::newRow("P = 257 at row 1023 carries 256 rows")
        << 257 << 257
        << QVector<Frame>{{{{1023, 0}}, {}, {{0, 1023, 1023}}}, {{}, {}, {{0, 0, 255}}}, nothing};
    QTest::newRow("P = 1024 at row 0 fills the frame and carries nothing")
        << 1024 << 1024 << QVector<Frame>{{{{0, 0}}, {}, {{0, 0, 1023}}}, nothing};
    QTest::newRow("P = 1024 at row 1 carries one row")
        << 1024 << 1024
        << QVector<Frame>{{{{1, 0}}, {}, {{0, 1, 1023}}}, {{}, {}, {{0, 0, 0}}}, nothing};
    QTest::newRow("P = 1025 at row 1023 fills the next frame")
        << 1025 << 1025
        << QVector<Frame>{{{{1023, 0}}, {}, {{0, 1023, 1023}}}, {{}, {}, {{0, 0, 1023}}}, nothing};
    // Clamped to 1025, the mark at row 0 fills 1024 rows and leaves 1, while the mark at row 1023
    // leaves 1024. Without the clamp runs would reach into a third frame.
    QTest::newRow("P = 5000 is clamped to the next frame")
        << 5000 << 1025
        << QVector<Frame>{{{{0, 0}, {1023, 4}}, {}, {{0, 0, 1023}, {1, 1023, 1023}}},
                          {{}, {}, {{0, 0, 0}, {1, 0, 1023}}},
                          nothing};
}

void TestValveMap::frames()
{
    QFETCH(int, padding);
    QFETCH(int, padding_used);
    QFETCH(QVector<Frame>, frames);

    // The whole build, the build in two halves, and the three steps one
    // after the other, which pad with a loop of their own.
    auto builder = std::make_unique<ValveMapBuilder>();
    auto halves = std::make_unique<ValveMapBuilder>();
    PaddingCarry carry, carry_rgb;
    for (int f = 0; f < frames.size(); ++f) {
        const Bytes mask = mask_with(frames[f].spec);
        const Bytes mask_rgb = mask_with(frames[f].rgb);
        const Bytes expected = map_with(frames[f].expected);
        Bytes map(valve_map_bytes, 0xee);
        QCOMPARE(builder->build(mask.data(), mask_rgb.data(), padding, map.data()), padding_used);
        QVERIFY2(
            map == expected,
            qPrintable(QString("frame %1: %2").arg(f).arg(describe_difference(map, expected))));

        Bytes halved(valve_map_bytes, 0xee);
        QCOMPARE(halves->begin_spectral(mask.data(), padding, halved.data()), padding_used);
        halves->finish_rgb(mask_rgb.data(), halved.data());
        QVERIFY2(halved == expected, qPrintable(QString("halves, frame %1: %2")
                                                    .arg(f)
                                                    .arg(describe_difference(halved, expected))));

        Bytes cells(valve_cells), cells_rgb(valve_cells), padded(valve_cells, 0xee),
            padded_rgb(valve_cells, 0xee), stepped(valve_map_bytes, 0xee);
        reduce_mask(mask.data(), cells.data());
        reduce_mask(mask_rgb.data(), cells_rgb.data());
        QCOMPARE(pad_cells(cells.data(), padding, carry, padded.data()), padding_used);
        QCOMPARE(pad_cells(cells_rgb.data(), padding, carry_rgb, padded_rgb.data()), padding_used);
        pack_valve_map(padded.data(), padded_rgb.data(), stepped.data());
        QVERIFY2(stepped == expected, qPrintable(QString("steps, frame %1: %2")
                                                     .arg(f)
                                                     .arg(describe_difference(stepped, expected))));
    }
}

void TestValveMap::reset_clears_carries()
{
    auto builder = std::make_unique<ValveMapBuilder>();
    const Bytes marked = mask_with({{1023, 0}});
    const Bytes empty(mask_bytes, 0);
    Bytes map(valve_map_bytes);

    // Row 1023 with padding 50 leaves 49 rows in both masks; without the reset, rows 0..48 of
    // channel 0 would be set in the second map.
    builder->build(marked.data(), marked.data(), 50, map.data());
    builder->reset_carries();
    builder->build(empty.data(), empty.data(), 50, map.data());

    QVERIFY(std::all_of(map.begin(), map.end(), [](uint8_t b) { return b == 0; }));
}

void TestValveMap::carry_is_exposed_per_channel()
{
    auto builder = std::make_unique<ValveMapBuilder>();
    Bytes map(valve_map_bytes);
    builder->build(mask_with({{1000, 0}, {1023, 1020}}).data(), mask_with({{1010, 8}}).data(), 300,
                   map.data());

    // 300 - (1024 - 1000) is 276, 300 - 1 is 299 and, for the rgb mask, 300 - (1024 - 1010) is
    // 286. The zeros show that neither mask's carry leaks into the other.
    QCOMPARE(int(builder->carry().rows[0]), 276);
    QCOMPARE(int(builder->carry().rows[255]), 299);
    QCOMPARE(int(builder->carry().rows[2]), 0);
    QCOMPARE(int(builder->carry_rgb().rows[2]), 286);
    QCOMPARE(int(builder->carry_rgb().rows[0]), 0);
}

// With 1048576 bytes in a mask, the densities mark about 524, 52000, 524 and 21 bytes per mask.
// Paddings above 1025 reach the clamp, and negative ones the single-cell case.
void TestValveMap::matches_byte_loop_data()
{
    QTest::addColumn<unsigned>("seed");
    QTest::addColumn<double>("density");
    QTest::addColumn<int>("lowest_padding");
    QTest::addColumn<int>("highest_padding");

    QTest::newRow("sparse, paddings as specified") << 1u << 0.0005 << 0 << 256;
    QTest::newRow("dense, paddings as specified") << 2u << 0.05 << 0 << 256;
    QTest::newRow("sparse, any padding") << 3u << 0.0005 << -20 << 1200;
    QTest::newRow("very sparse, long paddings") << 4u << 0.00002 << 900 << 3000;
}

void TestValveMap::matches_byte_loop()
{
    QFETCH(unsigned, seed);
    QFETCH(double, density);
    QFETCH(int, lowest_padding);
    QFETCH(int, highest_padding);

    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> padding(lowest_padding, highest_padding);
    auto builder = std::make_unique<ValveMapBuilder>();
    auto halves = std::make_unique<ValveMapBuilder>();
    auto reference = std::make_unique<ByteLoopBuilder>();
    Bytes map(valve_map_bytes), halved(valve_map_bytes);

    for (int f = 0; f < 6; ++f) {
        const Bytes mask = random_mask(rng, density);
        const Bytes mask_rgb = random_mask(rng, density);
        const int p = padding(rng);
        builder->build(mask.data(), mask_rgb.data(), p, map.data());
        // Every other frame the halves builder first begins a map from
        // another mask and leaves it, as for a pair whose RGB mask never came.
        if (f % 2 == 1) {
            const Bytes other = random_mask(rng, 0.01);
            halves->begin_spectral(other.data(), padding(rng), halved.data());
        }
        halves->begin_spectral(mask.data(), p, halved.data());
        halves->finish_rgb(mask_rgb.data(), halved.data());
        const Bytes expected = reference->build(mask, mask_rgb, p);
        QVERIFY2(map == expected,
                 qPrintable(QString("frame %1, P = %2: %3")
                                .arg(f)
                                .arg(p)
                                .arg(describe_difference(map, expected))));
        QVERIFY2(halved == expected,
                 qPrintable(QString("halves, frame %1, P = %2: %3")
                                .arg(f)
                                .arg(p)
                                .arg(describe_difference(halved, expected))));
    }
}

void TestValveMap::reduce_and_pack_match_byte_loops()
{
    // At density 0.1 about a third of the cells are marked (1 - 0.9^4 = 0.34), so both outcomes
    // are well represented.
    std::mt19937 rng(7);
    const Bytes mask = random_mask(rng, 0.1);
    Bytes cells(valve_cells), expected_cells(valve_cells);
    reduce_mask(mask.data(), cells.data());
    ByteLoopBuilder::reduce(mask.data(), expected_cells.data());
    QVERIFY(cells == expected_cells);

    std::bernoulli_distribution set(0.5);
    Bytes a(valve_cells), b(valve_cells);
    for (int i = 0; i < valve_cells; ++i) {
        a[i] = set(rng);
        b[i] = set(rng);
    }
    Bytes map(valve_map_bytes);
    pack_valve_map(a.data(), b.data(), map.data());
    for (int n = 0; n < valve_map_bytes; ++n) {
        int expected = 0;
        for (int i = 0; i < 8; ++i)
            expected += (a[8 * n + i] | b[8 * n + i]) << i;
        if (map[n] != expected)
            QFAIL(qPrintable(QString("byte %1: %2, expected %3").arg(n).arg(map[n]).arg(expected)));
    }
}

QTEST_APPLESS_MAIN(TestValveMap)
#include "test_valve_map.moc"
