// The recording's parts: the .npz bytes, read back by hand; each pair's
// truth against the belt scene; the realistic belt's pixel response, pixel
// faults and lamp drift as the references see them.

#include <QtTest>

#include "belt/realism.h"
#include "belt/render.h"
#include "npz_writer.h"
#include "pair_truth.h"

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

uint32_t le32(const std::string& s, std::size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, std::size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

}  // namespace

class TestRecording : public QObject {
    Q_OBJECT
private slots:
    void npz_entries_are_npy_files_stored_whole()
    {
        QTemporaryDir dir;
        const int32_t ints[6] = {0, 1, 2, -3, 4, 70000};
        const uint8_t bytes[4] = {9, 8, 7, 6};
        const std::string path = dir.filePath("pair.npz").toStdString();
        std::string error;
        QVERIFY(write_npz(path, {{"a", "<i4", {2, 3}, ints, sizeof ints}, {"b", "|u1", {4}, bytes, sizeof bytes}},
                          &error));
        std::ifstream in(path, std::ios::binary);
        const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        // numpy's own header text, padded with spaces to 128 bytes in all
        std::string dict_a = "{'descr': '<i4', 'fortran_order': False, 'shape': (2, 3), }";
        dict_a += std::string(128 - 10 - dict_a.size() - 1, ' ') + "\n";
        const std::string npy_a = std::string("\x93NUMPY\x01\x00", 8) + char(dict_a.size()) + '\0' + dict_a +
                                  std::string(reinterpret_cast<const char*>(ints), sizeof ints);
        std::string dict_b = "{'descr': '|u1', 'fortran_order': False, 'shape': (4,), }";
        dict_b += std::string(128 - 10 - dict_b.size() - 1, ' ') + "\n";
        const std::string npy_b = std::string("\x93NUMPY\x01\x00", 8) + char(dict_b.size()) + '\0' + dict_b +
                                  std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);

        std::size_t at = 0;
        for (const auto& [name, npy] : {std::pair{std::string("a.npy"), npy_a}, std::pair{std::string("b.npy"), npy_b}}) {
            QCOMPARE(le32(zip, at), 0x04034b50u);
            QCOMPARE(le16(zip, at + 8), uint16_t(0));   // stored
            const uint32_t size = le32(zip, at + 18);
            QCOMPARE(size, uint32_t(npy.size()));
            QCOMPARE(le32(zip, at + 22), size);
            const uint16_t name_length = le16(zip, at + 26);
            QCOMPARE(zip.substr(at + 30, name_length), name);
            const std::string data = zip.substr(at + 30 + name_length + le16(zip, at + 28), size);
            QCOMPARE(data, npy);
            QCOMPARE(le32(zip, at + 14),
                     uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
            at += 30 + name_length + size;
        }
        // the central directory lists both, and the end record finds it
        const std::size_t end = zip.size() - 22;
        QCOMPARE(le32(zip, end), 0x06054b50u);
        QCOMPARE(le16(zip, end + 10), uint16_t(2));
        QCOMPARE(std::size_t(le32(zip, end + 16)), at);
        QCOMPARE(le32(zip, at), 0x02014b50u);
    }

    void a_file_that_cannot_be_written_is_reported()
    {
        std::string error;
        const uint8_t b = 1;
        QVERIFY(!write_npz("/nonexistent-dir/x.npz", {{"b", "|u1", {1}, &b, 1}}, &error));
        QVERIFY(error.find("/nonexistent-dir/x.npz") != std::string::npos);
    }

    void truth_is_the_scene_in_both_geometries_data()
    {
        QTest::addColumn<bool>("realistic");
        QTest::newRow("clean") << false;
        QTest::newRow("realistic") << true;
    }

    void truth_is_the_scene_in_both_geometries()
    {
        QFETCH(bool, realistic);
        belt::SceneOptions options;
        options.realistic = realistic;
        options.foreign_per_frame = 12;
        const belt::Scene scene(5, options);
        const int64_t first = 20480 + 7, spectral_first = first + 2;
        const PairTruth t = pair_truth(scene, first, spectral_first);
        for (int r = 0; r < 1024; r += 37)
            for (int x = 0; x < 4096; x += 29)
                QCOMPARE(int(t.rgb[std::size_t(r) * 4096 + x]), int(scene.material_at(first + r, x)));
        for (int l = 0; l < 256; l += 11)
            for (int j = 0; j < 1024; j += 13)
                QCOMPARE(int(t.spectral[std::size_t(l) * 1024 + j]),
                         int(scene.material_at(spectral_first + 4 * l + 2, 4 * j + 2)));
        QVERIFY(t.foreign_cells == scene.foreign_map(first, 1024));
        // every object's cells together are exactly the foreign cells
        std::vector<uint8_t> union_of_objects(1024 * 256, 0);
        const std::size_t objects = t.objects.size() / truth_object_fields;
        QVERIFY(objects >= 4);
        for (std::size_t i = 0; i < t.object_cells.size(); i += 3) {
            QVERIFY(std::size_t(t.object_cells[i]) < objects);
            union_of_objects[std::size_t(t.object_cells[i + 1]) * 256 + std::size_t(t.object_cells[i + 2])] = 1;
        }
        QVERIFY(union_of_objects == t.foreign_cells);
        for (std::size_t i = 0; i < objects; ++i) {
            const int64_t* o = &t.objects[i * truth_object_fields];
            QVERIFY(belt::is_foreign(belt::Material(o[1])));
            QCOMPARE(o[6], int64_t(o[2] >= first && o[3] <= first + 1024));
        }
    }

    void the_realistic_belt_needs_its_references()
    {
        belt::SceneOptions options;
        options.realistic = true;
        auto scene = std::make_shared<const belt::Scene>(3, options);
        std::vector<int> rows;
        for (int r = 0; r < belt::sensor_rows; r += 10)
            rows.push_back(r);
        belt::SpectralRenderer renderer(scene, rows);
        const std::size_t n = rows.size() * 1024;
        auto mean_of = [&](belt::View view, int64_t position) {
            std::vector<double> sum(n, 0);
            std::vector<uint16_t> line(n);
            for (int k = 0; k < 32; ++k) {
                renderer.render(position + 4 * k, view, line.data());
                for (std::size_t i = 0; i < n; ++i)
                    sum[i] += line[i] / 32.0;
            }
            return sum;
        };
        const auto black = mean_of(belt::View::Dark, 0), white = mean_of(belt::View::WhiteTile, 0);
        const auto later = mean_of(belt::View::WhiteTile, 144000 - 2);
        int dead = 0, hot = 0;
        double sum = 0, sum2 = 0, drift = 0;
        int counted = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double span = white[i] - black[i];
            const double dark = belt::dark_level(rows[i / 1024]);
            dead += span < 50;
            hot += black[i] > dark + 100;
            if (span < 50)
                continue;
            const double expected = belt::white_level(rows[i / 1024]) - dark;
            sum += span / expected;
            sum2 += (span / expected) * (span / expected);
            drift += (later[i] - black[i]) / span;
            ++counted;
        }
        const double mean = sum / counted, spread = std::sqrt(sum2 / counted - mean * mean);
        // one in 5000 pixels each of 111 x 1024: about 23 dead and 23 hot
        QVERIFY2(dead >= 5 && dead <= 60, qPrintable(QString::number(dead)));
        QVERIFY2(hot >= 5 && hot <= 60, qPrintable(QString::number(hot)));
        QVERIFY2(std::abs(mean - 1) < 0.01, qPrintable(QString::number(mean)));
        QVERIFY2(spread > 0.015 && spread < 0.03, qPrintable(QString::number(spread)));   // the pixel response
        // 30 s of belt later the lamp gives 3 % less
        QVERIFY2(std::abs(drift / counted - (1 - belt::realism::lamp_drift_per_144000_lines)) < 0.004,
                 qPrintable(QString::number(drift / counted)));
    }
};

QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
