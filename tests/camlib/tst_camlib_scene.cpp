// The belt scene: determinism, ground truth, agreement of the two cameras
// and the levels of the reference views.

#include <QtTest>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "camlib_rig.h"

#include "belt/realism.h"

// Checks that the simulated belt is reproducible, that its ground truth queries agree with each
// other and that the images of both cameras match that truth. The first tests call belt::Scene and
// the renderers directly; later ones set the simulator's scene, view or encoder and fetch buffers
// through a Rig. To compare an image with the truth, the helpers turn samples back into a material
// and set it against material_at() for the same belt row and pixel. Scene, view and encoder
// position are shared simulator state, so they are set before the cameras start and reset between
// tests.
Q_DECLARE_METATYPE(belt::View)

namespace {

// Renders one line at a belt position into a new buffer. The samples lie sensor row by sensor row,
// spectral_columns to each, in the order of the rows the renderer was given.
std::vector<uint16_t> spectral_line(belt::SpectralRenderer& r, int64_t position, belt::View view = belt::View::Belt)
{
    std::vector<uint16_t> line(std::size_t(r.height()) * belt::spectral_columns);
    r.render(position, view, line.data());
    return line;
}

std::vector<uint8_t> rgb_line(belt::RgbRenderer& r, int64_t line)
{
    std::vector<uint8_t> out(belt::rgb_line_bytes);
    r.render_line(line, belt::View::Belt, out.data());
    return out;
}

// A step of 5 gives 0, 5, 10 and so on below sensor_rows. The step must be positive, since 0 would
// never end the loop.
std::vector<int> every_nth_row(int step)
{
    std::vector<int> rows;
    for (int r = 0; r < belt::sensor_rows; r += step)
        rows.push_back(r);
    return rows;
}

// Turns one column back into reflectances and asks for the closest known spectrum. The rows must
// be the sensor rows of the line in the same order: b finds the sample, while rows[b] picks the
// dark and white level.
belt::Material spectral_material(const uint16_t* line, const std::vector<int>& rows, int column)
{
    std::vector<float> refl(rows.size());
    for (std::size_t b = 0; b < rows.size(); ++b) {
        const double dark = belt::dark_level(rows[b]), white = belt::white_level(rows[b]);
        // Dark maps to 0 and white to 1, so a sample halfway between the two levels gives 0.5.
        refl[b] = float((line[b * belt::spectral_columns + std::size_t(column)] - dark) / (white - dark));
    }
    return belt::nearest_spectrum(refl.data(), rows.data(), int(rows.size()));
}

belt::Material rgb_material(const uint8_t* line, int pixel)
{
    // Pixels are three bytes each, so pixel 10 starts at byte 30.
    const uint8_t* p = line + std::size_t(pixel) * 3;
    return belt::nearest_colour({p[0], p[1], p[2]});
}

}  // namespace

class TestScene : public QObject {
    Q_OBJECT

private slots:
    void init() { pvsim::reset(); }

    void same_seed_gives_the_same_belt()
    {
        auto a = std::make_shared<const belt::Scene>(7);
        auto b = std::make_shared<const belt::Scene>(7);
        auto other = std::make_shared<const belt::Scene>(8);
        const std::vector<int> rows = every_nth_row(5);
        // ra is given other positions first while rb is fresh, so equal lines at 1000 show that
        // the result depends on seed and position alone. The position -4000 also covers the belt
        // before the origin.
        belt::SpectralRenderer ra(a, rows), rb(b, rows), ro(other, rows);
        // Another order of queries and a warm cache change nothing.
        spectral_line(ra, 90000);
        spectral_line(ra, -4000);
        QVERIFY(spectral_line(ra, 1000) == spectral_line(rb, 1000));
        QVERIFY(spectral_line(ra, 1000) != spectral_line(ro, 1000));
        belt::RgbRenderer ca(a), cb(b);
        rgb_line(ca, 77777);
        QVERIFY(rgb_line(ca, 123) == rgb_line(cb, 123));
        QCOMPARE(a->objects_in(0, 50000).size(), b->objects_in(0, 50000).size());
    }

    void foreign_objects_appear_at_the_set_density_data()
    {
        QTest::addColumn<double>("per_frame");
        QTest::newRow("default 3") << 3.0;
        QTest::newRow("dense 20") << 20.0;
    }

    void foreign_objects_appear_at_the_set_density()
    {
        QFETCH(double, per_frame);
        belt::SceneOptions options;
        options.foreign_per_frame = per_frame;
        const belt::Scene scene(3, options);
        const int frames = 100;
        const auto objects = scene.objects_in(0, int64_t(frames) * 1024);
        const double expected = per_frame * frames;
        // The number of objects is random, so a wide band is allowed. At 3 per frame, 100 frames
        // should hold 300, and anything between 180 and 420 passes.
        QVERIFY2(objects.size() > expected * 0.6 && objects.size() < expected * 1.4,
                 qPrintable(QString::number(objects.size())));
        std::set<belt::Material> kinds;
        for (const auto& o : objects) {
            QVERIFY(belt::is_foreign(o.material));
            QVERIFY(o.row_end > o.row_begin);
            // Extents are half-open: the end row and end channel are already outside, and an end
            // of 256 is therefore valid.
            QVERIFY(o.channel_begin >= 0 && o.channel_end <= 256 && o.channel_end > o.channel_begin);
            kinds.insert(o.material);
        }
        // Among this many objects each foreign material has to turn up at least once.
        QCOMPARE(kinds.size(), belt::foreign_materials.size());
    }

    void ground_truth_queries_agree()
    {
        const belt::Scene scene(11);
        const int64_t begin = 20480;
        const int rows = 4096;
        // One byte per cell, 256 channels to a row, with row 0 of the map at belt row begin.
        const std::vector<uint8_t> map = scene.foreign_map(begin, rows);
        const auto objects = scene.objects_in(begin, begin + rows);
        QVERIFY(!objects.empty());
        // Every marked cell lies in some extent and answers true.
        int marked = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < 256; ++c) {
                if (!map[std::size_t(r) * 256 + std::size_t(c)])
                    continue;
                ++marked;
                const int64_t row = begin + r;
                // An extent is a box around an object, not its exact shape. Marked cells must lie
                // inside some box, but a box may contain unmarked cells.
                QVERIFY(std::any_of(objects.begin(), objects.end(), [&](const belt::ObjectExtent& o) {
                    return row >= o.row_begin && row < o.row_end && c >= o.channel_begin && c < o.channel_end;
                }));
                // The point query is sampled at marks 7, 14, 21 and so on, not at every cell.
                if (marked % 7 == 0)
                    QVERIFY(scene.foreign_at(row, c));
            }
        }
        QVERIFY(marked > 0);
        // Every row of an extent inside the window has a marked cell in its channels.
        for (const auto& o : objects) {
            // Objects may stick out of the window, so their rows are clipped to it first;
            // otherwise the index into the map would leave its bounds.
            for (int64_t row = std::max(o.row_begin, begin); row < std::min(o.row_end, begin + rows); ++row) {
                const uint8_t* cells = &map[std::size_t(row - begin) * 256];
                QVERIFY(std::any_of(cells + o.channel_begin, cells + o.channel_end, [](uint8_t v) { return v; }));
            }
        }
        // Unmarked cells answer false.
        for (int i = 0; i < 3000; ++i) {
            // Both multipliers are odd, which spreads the samples: the 3000 values of r are all
            // different. The largest product, 2999 * 104729 = 314082271, still fits an int.
            const int r = (i * 7919) % rows, c = (i * 104729) % 256;
            if (!map[std::size_t(r) * 256 + std::size_t(c)])
                QVERIFY(!scene.foreign_at(begin + r, c));
        }
    }

    // Both simulated cameras, started at different moments on the running
    // belt, see the same material at the same belt position.
    void both_cameras_see_the_same_belt()
    {
        belt::SceneOptions options;
        options.foreign_per_frame = 20;
        pvsim::set_scene(5, options);
        // With the encoder stopped the belt moves just by the encoder_advance calls below, which
        // makes the line and frame positions exact.
        pvsim::encoder_stop();
        const int64_t at = pvsim::encoder_position();
        const auto objects = pvsim::scene()->objects_in(at + 8192, at + 1000000);
        QVERIFY(!objects.empty());
        const belt::ObjectExtent target = objects.front();
        // Takes the middle of the object and rounds it so that row - 2 is a multiple of 4. For
        // rows 10000 to 10030 the middle is 10015, which becomes 10012 + 2 = 10014.
        const int64_t row = (target.row_begin + target.row_end) / 2 / 4 * 4 + 2;   // seen by spectral line row - 2
        const int64_t frame_start = row - 500;

        Rig spectral, rgb;
        QVERIFY(spectral.connect(pvsim::spectral_mac));
        QVERIFY(rgb.connect(pvsim::rgb_mac));
        std::vector<int> regions;
        // Yields 16 regions of two rows, starting at 0, 68 and so on up to 1020. The bound keeps
        // the second row of a region on the sensor.
        for (int r = 0; r < 1081 - 2; r += 68)
            regions.insert(regions.end(), {r, 2});
        spectral.params->SetEnumValue("TriggerMode", "On");
        write_regions(spectral.params, regions);
        rgb.trigger_rgb();
        spectral.make_buffers(4);
        rgb.make_buffers(2);

        // The three moves place both starts inside one RGB frame. The belt goes to frame_start and
        // the RGB camera starts, 498 rows later the spectral camera starts, and the last 526 rows
        // complete the 1024 of the frame. Starting a camera earlier or later would shift its first
        // block.
        pvsim::encoder_advance(frame_start - pvsim::encoder_position());
        rgb.start();
        pvsim::encoder_advance(row - 2 - frame_start);
        spectral.start();
        pvsim::encoder_advance(frame_start + 1024 - (row - 2));

        PvBuffer* line = nullptr;
        PvBuffer* frame = nullptr;
        PvResult op;
        // Two results have to be checked: the return value is for the retrieve call, op for the
        // acquisition into that buffer.
        QVERIFY(spectral.stream->RetrieveBuffer(&line, &op, 5000).IsOK() && op.IsOK());
        QVERIFY(rgb.stream->RetrieveBuffer(&frame, &op, 5000).IsOK() && op.IsOK());
        QCOMPARE(pvsim::belt_position(pvsim::spectral_mac, line->GetBlockID()), std::optional<int64_t>(row - 2));
        QCOMPARE(pvsim::belt_position(pvsim::rgb_mac, frame->GetBlockID()), std::optional<int64_t>(frame_start));

        // Expands the regions into single sensor rows in the order they are stacked in the buffer,
        // so 0+2 and 68+2 become 0, 1, 68, 69.
        std::vector<int> rows;
        for (std::size_t i = 0; i < regions.size(); i += 2)
            rows.insert(rows.end(), {regions[i], regions[i] + 1});
        const auto* samples = reinterpret_cast<const uint16_t*>(line->GetDataPointer());
        // The target lies 500 lines into the frame.
        const uint8_t* rgb_row = frame->GetDataPointer() + std::size_t(row - frame_start) * belt::rgb_line_bytes;
        int foreign_columns = 0;
        for (int j = 0; j < belt::spectral_columns; ++j) {
            // The cameras differ in resolution across the belt, so each spectral column is
            // compared at the RGB pixel that belongs to it.
            const int pixel = belt::spectral_column_pixel(j);
            const belt::Material truth = pvsim::scene()->material_at(row, pixel);
            QCOMPARE(int(spectral_material(samples, rows, j)), int(truth));
            QCOMPARE(int(rgb_material(rgb_row, pixel)), int(truth));
            foreign_columns += belt::is_foreign(truth);
        }
        // Guards against an empty success: a line of plain belt would also agree but would show
        // nothing about foreign objects.
        QVERIFY(foreign_columns > 0);
    }

    void reference_views_data()
    {
        QTest::addColumn<belt::View>("view");
        QTest::addColumn<double>("mean_low");
        QTest::addColumn<double>("mean_high");
        QTest::newRow("dark") << belt::View::Dark << 100.0 << 250.0;
        QTest::newRow("white tile") << belt::View::WhiteTile << 3500.0 << 3900.0;
        QTest::newRow("belt") << belt::View::Belt << 100.0 << 3900.0;
    }

    // Through the camera: free-running at 100 lines/s, whole sensor.
    void reference_views()
    {
        QFETCH(belt::View, view);
        QFETCH(double, mean_low);
        QFETCH(double, mean_high);
        pvsim::set_view(view);
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        rig.params->SetEnumValue("TriggerMode", "Off");
        rig.params->SetFloatValue("AcquisitionFrameRate", 100.0);
        // The loop gives no buffer back to the stream, so the three made here have to cover its
        // three rounds.
        rig.make_buffers(3);
        rig.start();
        std::vector<double> column_sum(std::size_t(1081) * 1024, 0.0);
        for (int n = 0; n < 3; ++n) {
            PvBuffer* b = nullptr;
            PvResult op;
            QVERIFY(rig.stream->RetrieveBuffer(&b, &op, 2000).IsOK() && op.IsOK());
            QCOMPARE(b->GetAcquiredSize(), uint32_t(1081 * 2048));
            const auto* s = reinterpret_cast<const uint16_t*>(b->GetDataPointer());
            const uint16_t top = *std::max_element(s, s + 1081 * 1024);
            // 4095 is the largest 12-bit value, although the samples are stored in 16 bits.
            QVERIFY(top <= 4095);
            const double mean = std::accumulate(s, s + 1081 * 1024, 0.0) / (1081.0 * 1024);
            QVERIFY2(mean >= mean_low && mean <= mean_high, qPrintable(QString::number(mean)));
            // The mean alone would let single black samples pass, so the dark view also has a
            // lower limit for each sample.
            if (view == belt::View::Dark)
                QVERIFY(*std::min_element(s, s + 1081 * 1024) >= 90);
        }
        rig.stop_and_drain();
    }

    void rgb_reference_views_data()
    {
        QTest::addColumn<belt::View>("view");
        QTest::addColumn<double>("mean_low");
        QTest::addColumn<double>("mean_high");
        QTest::newRow("dark") << belt::View::Dark << 0.0 << 8.0;
        QTest::newRow("white tile") << belt::View::WhiteTile << 225.0 << 255.0;
    }

    void rgb_reference_views()
    {
        QFETCH(belt::View, view);
        QFETCH(double, mean_low);
        QFETCH(double, mean_high);
        belt::RgbRenderer r(pvsim::scene());
        std::vector<uint8_t> line(belt::rgb_line_bytes);
        r.render_line(42, view, line.data());
        // The average runs over all bytes of the line, the three colour channels together.
        const double mean = std::accumulate(line.begin(), line.end(), 0.0) / double(line.size());
        QVERIFY2(mean >= mean_low && mean <= mean_high, qPrintable(QString::number(mean)));
    }

    // A column's mean over lines keeps the fixed pattern, its spread over
    // lines is the small temporal noise.
    void spectral_noise_is_small()
    {
        belt::SpectralRenderer r(pvsim::scene(), {540});
        std::vector<double> sum(1024, 0), sq(1024, 0);
        const int lines = 64;
        for (int n = 0; n < lines; ++n) {
            // Steps of 4 belt rows give 64 different lines of the white tile, each with 1024
            // samples of sensor row 540.
            const std::vector<uint16_t> l = spectral_line(r, int64_t(n) * 4, belt::View::WhiteTile);
            for (int x = 0; x < 1024; ++x) {
                sum[std::size_t(x)] += l[std::size_t(x)];
                sq[std::size_t(x)] += double(l[std::size_t(x)]) * l[std::size_t(x)];
            }
        }
        double worst = 0;
        for (int x = 0; x < 1024; ++x) {
            const double m = sum[std::size_t(x)] / lines;
            // Standard deviation as the root of the mean square minus the squared mean. For
            // samples 10 and 12 that is 122 - 121 = 1. The largest value of any column is kept.
            worst = std::max(worst, std::sqrt(sq[std::size_t(x)] / lines - m * m));
            QVERIFY(std::abs(m - belt::white_level(540)) < 30);
        }
        // The lower limit matters too: a spread near 0 would mean that the lines carry no temporal
        // noise at all.
        QVERIFY2(worst > 0.5 && worst < 8, qPrintable(QString::number(worst)));
    }

    // The clean belt as it was rendered before the realistic belt's edge
    // shadows, glare, dirt and textured spectra: FNV-1a of two frames of
    // each camera and of their truth, seed 7, taken then.
    void the_clean_belt_renders_as_before()
    {
        auto fnv = [](uint64_t h, const void* data, std::size_t n) {
            const auto* p = static_cast<const uint8_t*>(data);
            for (std::size_t i = 0; i < n; ++i)
                h = (h ^ p[i]) * 1099511628211ull;
            return h;
        };
        const auto scene = std::make_shared<const belt::Scene>(7);
        belt::SpectralRenderer spectral(scene, every_nth_row(5));
        belt::RgbRenderer rgb(scene);
        uint64_t hs = 14695981039346656037ull, hr = hs, ht = hs;
        for (int64_t frame : {40, 41}) {
            for (int k = 0; k < 256; ++k) {
                const std::vector<uint16_t> line = spectral_line(spectral, frame * 1024 + 4 * k);
                hs = fnv(hs, line.data(), line.size() * 2);
            }
            for (int k = 0; k < 1024; ++k) {
                const std::vector<uint8_t> line = rgb_line(rgb, frame * 1024 + k);
                hr = fnv(hr, line.data(), line.size());
            }
            const std::vector<uint8_t> truth = scene->foreign_map(frame * 1024, 1024);
            ht = fnv(ht, truth.data(), truth.size());
        }
        QCOMPARE(hs, 0x8b930281429080b3ull);
        QCOMPARE(hr, 0x00eb977bfcfd7213ull);
        QCOMPARE(ht, 0x9436cbc1d1ad78e0ull);
    }

    // The realistic belt's light on the RGB camera, measured over 8192
    // lines against its knobs: the belt right beyond an object's edge keeps
    // edge_shadow_light(0) of the open belt's light, dirty belt is
    // dirt_mix of the way to dust, a lit spot on plastic film glare_reflectance
    // of the way to white (each under the same lamp).
    void realistic_light_follows_its_knobs()
    {
        namespace r = belt::realism;
        belt::SceneOptions options;
        options.realistic = true;
        const auto scene = std::make_shared<const belt::Scene>(3, options);
        belt::RgbRenderer rgb(scene);
        const belt::Rgb dust = belt::realistic_colour(belt::Material::Dust, 0);
        const double dust_sum = double(dust.r) + dust.g + dust.b;
        double open = 0, edge = 0, dirty = 0, dirty_expected = 0, film = 0, lit = 0;
        long n_open = 0, n_edge = 0, n_dirty = 0, n_film = 0, n_lit = 0;
        std::vector<belt::Span> spans;
        std::vector<belt::Material> top(belt::rgb_pixels);
        const int64_t first = 40 * 1024;
        for (int64_t line = first; line < first + 8192; ++line) {
            const std::vector<uint8_t> out = rgb_line(rgb, line);
            scene->spans(line, spans);
            for (const belt::Span& sp : spans)
                std::fill(top.begin() + sp.x_begin, top.begin() + sp.x_end, sp.material);
            const double lamp = r::lamp_factor(line);
            int last_object = -1000;
            for (int x = 0; x < belt::rgb_pixels; ++x) {
                const uint8_t* p = &out[std::size_t(x) * 3];
                const double sum = double(p[0]) + p[1] + p[2];
                const bool stuck = (p[0] == 0 && p[1] == 0 && p[2] == 0) || (p[0] == 255 && p[1] == 255 && p[2] == 255);
                if (top[std::size_t(x)] != belt::Material::Belt) {
                    last_object = x;
                    if (top[std::size_t(x)] == belt::Material::PlasticFilm && !stuck) {
                        if (r::glare_at(3, line, x)) {
                            lit += sum;
                            ++n_lit;
                        } else {
                            film += sum;
                            ++n_film;
                        }
                    }
                    continue;
                }
                if (stuck || (x - last_object <= 40 && x - last_object > 1))
                    continue;
                const bool is_dirty = r::dirty_at(3, line, x);
                if (x - last_object == 1 && !is_dirty) {
                    edge += sum;
                    ++n_edge;
                } else if (x - last_object > 40 && !is_dirty) {
                    open += sum;
                    ++n_open;
                } else if (x - last_object > 40) {
                    dirty += sum;
                    ++n_dirty;
                    dirty_expected += lamp * dust_sum;
                }
            }
        }
        QVERIFY(n_open > 100000 && n_edge > 1000 && n_dirty > 10000 && n_film > 1000 && n_lit > 200);
        open /= n_open;
        const double shadow = edge / n_edge / open;
        QVERIFY2(std::abs(shadow - r::edge_shadow_light(0)) < 0.04, qPrintable(QString::number(shadow)));
        // dirty = open + mix (lamp x dust - open)
        const double mix = (dirty / n_dirty - open) / (dirty_expected / n_dirty - open);
        QVERIFY2(std::abs(mix - r::dirt_mix) < 0.04, qPrintable(QString::number(mix)));
        // lit = film + glare (lamp x 765 - film), the lamp near 1 here
        const double lamp = r::lamp_factor(first + 4096);
        const double glare = (lit / n_lit - film / n_film) / (lamp * 765 - film / n_film);
        QVERIFY2(std::abs(glare - r::glare_reflectance) < 0.05, qPrintable(QString::number(glare)));
        qInfo("measured: edge shadow %.3f, dirt %.3f, glare %.3f", shadow, mix, glare);
    }

    // Plastics and papers on the realistic belt are not flat: their variants
    // tilt by up to spectral_tilt between 900 and 1700 nm, the middle kept.
    void plastic_and_paper_spectra_tilt_by_variant_data()
    {
        QTest::addColumn<int>("material");
        QTest::newRow("film") << int(belt::Material::PlasticFilm);
        QTest::newRow("paper") << int(belt::Material::Paper);
        QTest::newRow("tobacco paper") << int(belt::Material::TobaccoPaper);
        // Dark plastic tilts too, but lies on the floor of 0.01 at 1700 nm.
    }
    void plastic_and_paper_spectra_tilt_by_variant()
    {
        QFETCH(int, material);
        const auto m = belt::Material(material);
        // Rows 0 (900 nm) and 1080 (1700 nm): variant 7 over variant 0,
        // against their flat shades (x1.08 and x0.94) alone.
        auto ratio = [&](int variant) {
            return belt::realistic_reflectance(m, variant, belt::sensor_rows - 1) /
                   belt::realistic_reflectance(m, variant, 0);
        };
        const double flat = belt::reflectance(m, belt::sensor_rows - 1) / belt::reflectance(m, 0);
        const double t = belt::realism::spectral_tilt;
        QVERIFY2(std::abs(ratio(7) / flat - (1 + t) / (1 - t)) < 1e-6, qPrintable(QString::number(ratio(7) / flat)));
        QVERIFY2(std::abs(ratio(0) / flat - (1 - t) / (1 + t)) < 1e-6, qPrintable(QString::number(ratio(0) / flat)));
    }

    // Stems of one variant are not all alike: at 975 nm each lies deeper or
    // shallower in the water band, continuously within half a level. The
    // counts of stem stretches against their wetness fall by one level's
    // band (water_band_per_level of the white signal) across the range.
    void stem_moisture_is_continuous()
    {
        belt::SceneOptions options;
        options.realistic = true;
        const auto scene = std::make_shared<const belt::Scene>(5, options);
        const int row = 101;   // 975 nm
        QVERIFY(std::abs(belt::wavelength_nm(row) - 975) < 1);
        belt::SpectralRenderer spectral(scene, {row});
        std::vector<belt::Span> spans;
        std::vector<int> top(belt::rgb_pixels);
        double sw = 0, sc = 0, sww = 0, swc = 0;
        long n = 0;
        double lamp_sum = 0;
        for (int64_t position = 40 * 1024; position < 48 * 1024; position += 4) {
            const std::vector<uint16_t> line = spectral_line(spectral, position);
            const int64_t belt_line = belt::spectral_belt_line(position);
            scene->spans(belt_line, spans);
            for (size_t i = 0; i < spans.size(); ++i)
                std::fill(top.begin() + spans[i].x_begin, top.begin() + spans[i].x_end, int(i));
            std::vector<double> sum(spans.size(), 0);
            std::vector<int> count(spans.size(), 0);
            for (int j = 0; j < belt::spectral_columns; ++j) {
                const int i = top[std::size_t(belt::spectral_column_pixel(j))];
                sum[std::size_t(i)] += line[std::size_t(j)];
                ++count[std::size_t(i)];
            }
            for (size_t i = 0; i < spans.size(); ++i) {
                const belt::Span& sp = spans[i];
                // One variant, away from edge shadows and dirt (both belt-only).
                if (sp.material != belt::Material::Stem || sp.variant != 1 || count[i] < 8)
                    continue;
                const double w = (sp.wetness - 127.5) / 255.0, c = sum[i] / count[i];
                sw += w;
                sc += c;
                sww += w * w;
                swc += w * c;
                ++n;
                lamp_sum += belt::realism::lamp_factor(belt_line);
            }
        }
        QVERIFY2(n > 200, qPrintable(QString::number(n)));
        const double slope = (swc - sw * sc / double(n)) / (sww - sw * sw / double(n));
        const double expected = -belt::realism::water_band_per_level *
                                (belt::white_level(row) - belt::dark_level(row)) * lamp_sum / double(n);
        QVERIFY2(std::abs(slope - expected) < 0.2 * std::abs(expected),
                 qPrintable(QString("slope %1 counts a level, expected %2").arg(slope).arg(expected)));
    }

    // The realistic belt's temporal noise on the white tile, measured from
    // neighbouring lines (their difference drops each pixel's dark level and
    // gain and all but none of the lamp), against the documented
    // sigma = sqrt(6^2 + 0.25 x signal) at the measured signal.
    void realistic_spectral_noise_follows_its_formula()
    {
        belt::SceneOptions options;
        options.realistic = true;
        belt::SpectralRenderer r(std::make_shared<const belt::Scene>(3, options), {540});
        double sum = 0, diff_sq = 0;
        long n = 0, pairs = 0;
        for (int k = 0; k < 256; ++k) {
            const std::vector<uint16_t> a = spectral_line(r, int64_t(k) * 8, belt::View::WhiteTile);
            const std::vector<uint16_t> b = spectral_line(r, int64_t(k) * 8 + 4, belt::View::WhiteTile);
            for (int x = 0; x < 1024; ++x) {
                const double d = double(a[std::size_t(x)]) - b[std::size_t(x)];
                sum += a[std::size_t(x)] + b[std::size_t(x)];
                n += 2;
                diff_sq += d * d;
                ++pairs;
            }
        }
        const double signal = sum / double(n) - belt::dark_level(540);
        const double sigma = std::sqrt(diff_sq / double(pairs) / 2);
        const double expected = std::sqrt(36 + 0.25 * signal);
        QVERIFY2(signal > 3000 && signal < 3800, qPrintable(QString::number(signal)));
        QVERIFY2(std::abs(sigma - expected) < 0.1 * expected,
                 qPrintable(QString("sigma %1, formula %2 at signal %3").arg(sigma).arg(expected).arg(signal)));
    }
};

QTEST_GUILESS_MAIN(TestScene)
#include "tst_camlib_scene.moc"
