// Lost camera frames on the whole simulated plant: every map belongs to one
// place of the belt, in order, and every classified map joins a spectral and
// an RGB frame of the same stretch of belt. The belt's own record (where the
// simulated cameras saw each buffer) is the witness, not the exchange's
// counters.
#include "fault_plant.h"

#include "pipeline/send_thread.h"
#include "pipeline/valve_map.h"
#include "sim_socket.h"

#include <PvSim.h>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace {

constexpr int64_t rgb_lines_per_frame = 1024;
// Both cameras start on the same encoder pulse; what sets them apart is a
// line or two of trigger phase.
constexpr int64_t same_stretch_lines = 8;

struct PlacedMap {
    int64_t place = 0;
    bool classified = false;
    std::optional<int64_t> spectral_line;   // belt position of the frame's first line
    std::optional<int64_t> rgb_line;
    std::optional<int64_t> spectral_last_line;
    int64_t slot = 0;        // the lower machine's, and how far into it the place lies
    int rows_moved = 0;
    size_t hash = 0;         // of the map as signalled, as FaultPlant hashes what the lower machine got
    uint64_t anchor = 0;     // the "st" its slots count from
};

std::optional<int64_t> belt_line(const char* mac, const PublishedFrame& f, bool last = false)
{
    const uint64_t block = last ? f.tag.last_block : f.tag.first_block;
    if (block == 0)
        return std::nullopt;
    return pvsim::belt_position(mac, block);
}

struct PlaceLog {
    std::mutex mutex;
    std::vector<PlacedMap> maps;
    PlaceLog()
    {
        valve_map_hook = [this](const ValveMapOrigin& o) {
            PlacedMap m{o.place, o.classified, belt_line(pvsim::spectral_mac, o.spectral),
                        belt_line(pvsim::rgb_mac, o.rgb), belt_line(pvsim::spectral_mac, o.spectral, true), o.slot,
                        o.rows_moved,
                        std::hash<std::string_view>()(
                            std::string_view(reinterpret_cast<const char*>(o.map), valve_map_bytes)),
                        o.anchor};
            std::lock_guard<std::mutex> lock(mutex);
            maps.push_back(m);
        };
    }
    ~PlaceLog() { valve_map_hook = nullptr; }
    std::vector<PlacedMap> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return maps;
    }
};

// Empty when every map is where the belt says it is, else what is wrong.
QString check_places(const std::vector<PlacedMap>& maps)
{
    std::optional<int64_t> base;   // belt line of place 0
    for (size_t i = 0; i < maps.size(); ++i) {
        const PlacedMap& m = maps[i];
        if (m.place != int64_t(i))
            return QString("map %1 is for place %2").arg(i).arg(m.place);
        if (m.classified && (!m.spectral_line || !m.rgb_line))
            return QString("map %1 classified without both frames on the belt's record").arg(i);
        if (m.spectral_line && m.rgb_line && std::llabs(*m.spectral_line - *m.rgb_line) > same_stretch_lines)
            return QString("map %1 joins frames %2 lines apart").arg(i).arg(*m.rgb_line - *m.spectral_line);
        for (const auto& line : {m.spectral_line, m.rgb_line}) {
            if (!line)
                continue;
            if (!base)
                base = *line - m.place * rgb_lines_per_frame;
            const int64_t expected = *base + m.place * rgb_lines_per_frame;
            if (std::llabs(*line - expected) > same_stretch_lines)
                return QString("map %1 (place %2) holds a frame from belt line %3, its place is at %4")
                    .arg(i).arg(m.place).arg(*line).arg(expected);
        }
    }
    return QString();
}

void fault_columns()
{
    QTest::addColumn<bool>("on_rgb");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("told");   // a console line, as a pattern
}

// One row of the camera faults' tables.
void keep_pairs_on_one_stretch()
{
    QFETCH(bool, on_rgb);
    QFETCH(QString, fault);
    QFETCH(int, count);
    QFETCH(QString, told);
    PlaceLog log;
    FaultPlant p;
    QVERIFY2(p.ready(), qPrintable(p.why));
    const char* mac = on_rgb ? pvsim::rgb_mac : pvsim::spectral_mac;
    pvsim::update_faults(mac, [&](pvsim::Faults& f) {
        if (fault == "restart")
            f.restart_block_id = 40000;
        if (fault == "16-bit") {
            f.short_block_ids = true;
            f.restart_block_id = uint64_t(count);
        }
    });
    p.start_sorting();
    QVERIFY(p.wait_for_maps(4));
    const size_t before_fault = fault == "16-bit" ? 0 : p.emitted_count();
    pvsim::update_faults(mac, [&](pvsim::Faults& f) {
        if (fault == "missed")
            f.missed_pulses_next = count;
        else if (fault == "missed every")
            f.missed_pulse_every = count;
        else if (fault == "duplicate")
            f.duplicate_next = count;
        else if (fault == "swap")
            f.swap_next = count;
        else if (fault == "transport")
            f.transport_lost_next = count;
        else if (fault == "restart")
            f.restart_block_id = uint64_t(count);
    });
    if (fault == "16-bit")
        QVERIFY(pvsim::faults(mac).short_block_ids);
    // A drift runs for ten frames of belt; the rest is over with the
    // next frames.
    // Ten frames of the belt, at whatever pace it runs.
    if (fault == "missed every") {
        const uint64_t frames_then = p.spectral_frames();
        QVERIFY(QTest::qWaitFor([&] { return p.spectral_frames() >= frames_then + 10; }, 120000));
        pvsim::update_faults(mac, [](pvsim::Faults& f) { f.missed_pulse_every = 0; });
    }
    // Ten classified maps after the fault (whole frames missed leave
    // their places zero maps).
    QVERIFY(p.wait_for_maps(std::max(before_fault, p.emitted_count()) + 10 + (fault == "missed" ? count / 1024 : 0)));
    p.stop_sorting();
    QVERIFY(p.drain());

    const std::vector<PlacedMap> maps = log.all();
    // The frame of the fault and the one after may show two stretches
    // (a gap across an RGB frame's end is found in two steps).
    int classified_after = 0;
    for (size_t i = 0; i < maps.size(); ++i) {
        const PlacedMap& m = maps[i];
        if (i < before_fault + 3 || !m.classified)
            continue;
        ++classified_after;
        QVERIFY2(m.spectral_line && m.rgb_line, qPrintable(QString::number(i)));
        // Off by at most what the placer allows, two spectral lines, and
        // what a drift of one in 100 adds over three RGB frames (a
        // spectral camera is compared at the RGB frames' ends).
        const int64_t apart = *m.spectral_line - *m.rgb_line;
        QVERIFY2(std::llabs(apart) <= 12 + 8 + 3 * 1024 / 100,
                 qPrintable(QString("map %1 joins frames %2 lines apart").arg(i).arg(apart)));

    }
    QVERIFY2(classified_after >= 6, qPrintable(map_pattern(p.emitted())));
    // A spectral frame among whose lines the camera missed pulses spans
    // more belt than its 256 lines: never classified, the frame of the
    // fault included (a drift of one in 100 adds up to 10 a frame).
    for (size_t i = 0; i < maps.size(); ++i) {
        const PlacedMap& m = maps[i];
        if (!m.classified || !m.spectral_line || !m.spectral_last_line)
            continue;
        const int64_t spans = *m.spectral_last_line - *m.spectral_line;
        QVERIFY2(spans <= 255 * 4 + 12 + 1024 / 100,
                 qPrintable(QString("map %1 classified a spectral frame over %2 lines").arg(i).arg(spans)));
    }
    // Every place's rows on the lower machine's slots: slot k begins
    // k frames after where the run began on the belt, and a place lies
    // as many rows into its slot as it was laid below the slot's start.
    std::optional<int64_t> base;
    for (const PlacedMap& m : maps)
        if (m.rgb_line && !base)
            base = *m.rgb_line - m.rows_moved - m.slot * rgb_lines_per_frame;
    QVERIFY(base);
    for (size_t i = std::min(maps.size(), before_fault + 3); i < maps.size(); ++i) {
        const PlacedMap& m = maps[i];
        QCOMPARE(m.slot, int64_t(i));
        if (m.rgb_line)
            QVERIFY2(std::llabs(*m.rgb_line - m.rows_moved - (*base + m.slot * rgb_lines_per_frame)) <= 16,
                     qPrintable(QString("slot %1 holds belt line %2 at row %3")
                                    .arg(m.slot).arg(*m.rgb_line).arg(m.rows_moved)));
    }
    // Every map in order at the lower machine, one per place.
    QCOMPARE(FaultPlant::map_hashes(p.received_on(1)), FaultPlant::map_hashes(p.emitted(), 0, p.emitted_count()));
    for (size_t i = 1; i < maps.size(); ++i)
        QVERIFY2(maps[i].place == maps[i - 1].place + 1, qPrintable(QString::number(i)));
    if (!told.isEmpty())
        QVERIFY2(!p.out.lines().filter(QRegularExpression(told)).isEmpty(), qPrintable(p.out.lines().join('\n')));
    // What was said missed adds up to what the camera missed, within two
    // spectral lines, in however many lines it was found.
    if (fault == "missed") {
        const QRegularExpression said(QString("^\\*\\*\\* the %1 camera missed ([0-9,]+) trigger pulses").arg(on_rgb ? "RGB" : "spectral"));
        int64_t sum = 0;
        for (const QString& line : p.out.lines())
            if (const auto m = said.match(line); m.hasMatch())
                sum += m.captured(1).remove(',').toLongLong();
        QVERIFY2(std::llabs(sum - count) <= 8, qPrintable(QString::number(sum)));
    }
    QVERIFY(p.out.lines().filter("(the classifier is behind)").isEmpty());
    report_figures(QTest::currentDataTag(), {{"maps", QString::number(maps.size())},
                                             {"pattern", squeezed(map_pattern(p.emitted()))}});
}

}  // namespace

class TestFramePlaces : public QObject {
    Q_OBJECT
private slots:
    void lost_frames_cost_their_own_place_data()
    {
        // Which camera, which fault, and the console line that names it.
        QTest::addColumn<bool>("on_rgb");
        QTest::addColumn<int>("bad_next");
        QTest::addColumn<int>("short_next");
        QTest::addColumn<int>("bad_every");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<QString>("told");
        QTest::newRow("one bad RGB buffer") << true << 1 << 0 << 0 << 0 << "(the RGB camera lost its frame)";
        QTest::newRow("one short RGB buffer") << true << 0 << 1 << 0 << 0 << "(the RGB camera lost its frame)";
        // About four seconds of RGB frames at the belt's rate.
        QTest::newRow("RGB camera out") << true << int(4 * fault_line_rate / 1024) << 0 << 0 << 0
                                        << "(the RGB camera lost its frame)";
        QTest::newRow("a spectral frame's lines lost") << false << 256 << 0 << 0 << 0 << "*** spectral camera lost";
        QTest::newRow("spectral camera out") << false << int(3 * fault_line_rate / 4) << 0 << 0 << 0
                                             << "*** spectral camera lost";
        QTest::newRow("a few spectral lines lost") << false << 0 << 0 << 64 << 0 << "*** spectral camera lost";
        // Each RGB buffer arrives late, but in time for its partner.
        QTest::newRow("RGB camera slower") << true << 0 << 0 << 0 << 40 << "";
    }
    void lost_frames_cost_their_own_place()
    {
        QFETCH(bool, on_rgb);
        QFETCH(int, bad_next);
        QFETCH(int, short_next);
        QFETCH(int, bad_every);
        QFETCH(int, delay_ms);
        QFETCH(QString, told);
        PlaceLog log;
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(4));
        const char* mac = on_rgb ? pvsim::rgb_mac : pvsim::spectral_mac;
        pvsim::Faults f;
        f.bad_result_next = bad_next;
        f.short_buffer_next = short_next;
        f.bad_result_every = bad_every;
        f.line_delay = std::chrono::milliseconds(delay_ms);
        pvsim::set_faults(mac, f);
        QVERIFY(loop_until([&] {
            const pvsim::Faults left = pvsim::faults(mac);
            return left.bad_result_next == 0 && left.short_buffer_next == 0;
        }, 30000));
        if (bad_every > 0 || delay_ms > 0)
            QTest::qWait(2000);
        pvsim::set_faults(mac, pvsim::Faults());
        // Classified again from the next whole pair on.
        const size_t after_fault = p.emitted_count();
        QVERIFY(p.wait_for_maps(after_fault + 8));
        p.stop_sorting();
        QVERIFY(p.drain());

        const std::vector<PlacedMap> maps = log.all();
        const QString wrong = check_places(maps);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // The last maps (after the fault, the first whole pairs on) classified.
        QVERIFY(maps.size() >= after_fault + 8);
        for (size_t i = maps.size() - 6; i < maps.size(); ++i)
            QVERIFY2(maps[i].classified, qPrintable(map_pattern(p.emitted())));
        // Every map reached the lower machine, in order.
        QCOMPARE(FaultPlant::map_hashes(p.received_on(1)), FaultPlant::map_hashes(p.emitted(), 0, maps.size()));
        if (!told.isEmpty())
            QVERIFY2(!p.out.lines().filter(told).isEmpty(), qPrintable(p.out.lines().join('\n')));
        // Never the classifier, which kept up all along; and a lost frame's
        // partner goes with it, not as a frame that came too late.
        QVERIFY(p.out.lines().filter("(the classifier is behind)").isEmpty());
        QVERIFY(p.out.lines().filter("came after their place had its map").isEmpty());
        report_figures(QTest::currentDataTag(), {{"maps", QString::number(maps.size())},
                                                 {"pattern", squeezed(map_pattern(p.emitted()))}});
    }

    // Faults of the cameras' trigger inputs and of their streams, as real
    // encoder-triggered cameras have them: after the frame of the fault,
    // every map joins the spectral and the RGB frame of one stretch (the
    // belt's own record says where each camera saw it), whole frames missed
    // move the places along, and the console names the camera.
    void trigger_faults_keep_pairs_on_one_stretch_data()
    {
        fault_columns();
        const QString missed = "^\\*\\*\\* the %1 camera missed %2 trigger pulses: check its encoder input \\*\\*\\*$";
        QTest::newRow("RGB misses a frame's worth of pulses")
            << true << "missed" << 1024 << missed.arg("RGB", "[0-9,]+");
        QTest::newRow("RGB misses four frames' worth") << true << "missed" << 4096 << missed.arg("RGB", "[0-9,]+");
        // Part of a frame: every later place lies 300 rows into its slot.
        QTest::newRow("RGB misses 300 pulses") << true << "missed" << 300 << missed.arg("RGB", "[0-9]+");
        QTest::newRow("spectral misses 256 pulses") << false << "missed" << 256 << missed.arg("spectral", "[0-9]+");
        QTest::newRow("RGB misses one pulse in 100") << true << "missed every" << 100 << missed.arg("RGB", "[0-9]+");
        QTest::newRow("spectral misses one pulse in 100")
            << false << "missed every" << 100 << missed.arg("spectral", "[0-9]+");
    }
    void trigger_faults_keep_pairs_on_one_stretch() { keep_pairs_on_one_stretch(); }

    void stream_faults_keep_pairs_on_one_stretch_data()
    {
        fault_columns();
        QTest::newRow("an RGB buffer twice") << true << "duplicate" << 1 << "came twice: dropped \\*\\*\\*$";
        QTest::newRow("two RGB buffers swapped") << true << "swap" << 1 << "";
        QTest::newRow("spectral lines swapped") << false << "swap" << 3 << "";
        QTest::newRow("RGB buffers lost in transport") << true << "transport" << 2 << "";
        // Counting from block 40000 at the start, then from 1 again.
        QTest::newRow("RGB camera restarts from block 1")
            << true << "restart" << 1 << "^\\*\\*\\* the RGB camera counts anew";
        QTest::newRow("spectral camera restarts from block 1")
            << false << "restart" << 1 << "^\\*\\*\\* the spectral camera counts anew";
        // GigE Vision 1.x IDs, from just below the top: they wrap at once.
        QTest::newRow("RGB 16-bit IDs wrap") << true << "16-bit" << 65533 << "";
        QTest::newRow("spectral 16-bit IDs wrap") << false << "16-bit" << 65000 << "";
    }
    void stream_faults_keep_pairs_on_one_stretch() { keep_pairs_on_one_stretch(); }

    // A lower machine that connects again while sorting runs counts its
    // slots from its new "st": each map it gets holds its pair's rows where
    // the encoder was when they passed the cameras, k slots after that "st".
    void a_lower_machine_back_gets_maps_on_its_own_slots()
    {
        PlaceLog log;
        FaultPlant p;
        QVERIFY2(p.ready(), qPrintable(p.why));
        p.start_sorting();
        QVERIFY(p.wait_for_maps(4));
        QCOMPARE(p.lower->reconnect(), sim_ok);
        QVERIFY(p.lower->wait_for_connections(2, 10000));
        QVERIFY(QTest::qWaitFor([&] { return FaultPlant::map_hashes(p.received_on(2)).size() >= 8; }, 60000));
        p.stop_sorting();
        QVERIFY(p.drain());

        std::optional<int64_t> st;
        for (const LowerSimEvent& e : p.lower->frames())
            if (e.connection == 2 && e.command == "st" && !st) {
                using namespace std::chrono;
                st = pvsim::encoder_position_at(
                    steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(e.time_ns))));
            }
        QVERIFY(st);
        // The maps laid on the new link's slots, the newest anchor's, are
        // the ones it got, in order, from its slot 0 on.
        const std::vector<PlacedMap> all = log.all();
        QVERIFY(!all.empty() && all.back().anchor > 0);
        std::vector<PlacedMap> laid;
        for (const PlacedMap& m : all)
            if (m.anchor == all.back().anchor)
                laid.push_back(m);
        const std::vector<size_t> got = FaultPlant::map_hashes(p.received_on(2));
        QVERIFY(got.size() <= laid.size());
        int checked = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            QCOMPARE(laid[k].hash, got[k]);
            QCOMPARE(laid[k].slot, int64_t(k));
            if (!laid[k].rgb_line)
                continue;
            const int64_t off = *laid[k].rgb_line - laid[k].rows_moved - (*st + int64_t(k) * rgb_lines_per_frame);
            QVERIFY2(std::llabs(off) <= 16, qPrintable(QString("map %1 after the new st lies %2 lines off its slot")
                                                          .arg(k).arg(off)));
            ++checked;
        }
        QVERIFY(checked >= 6);
    }
};

QTEST_MAIN(TestFramePlaces)
#include "test_frame_places.moc"
