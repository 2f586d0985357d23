#include "settings/settings_format.h"

#include <QTest>
#include <cstdlib>

using Lines = std::vector<std::string>;
// Table columns are stored through Qt's meta type system, so this has to come before
// addColumn<Lines> and QFETCH use the type.
Q_DECLARE_METATYPE(Lines)
Q_DECLARE_METATYPE(std::vector<int>)

static Lines complete_parameter_lines()
{
    // Returned by value, so a test can spoil one line for itself: index 5 is the MROI list and
    // index 9 the band list.
    return {"120.5", "7", "30", "40", "9", "0,100,200,50", "10", "20", "30",
            "10,10,3", "16", "5", "150"};
}

class TestSettingsFormat : public QObject {
    Q_OBJECT
private slots:
    void lines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Lines>("lines");
        QTest::newRow("empty") << "" << Lines{};
        // A line feed ends a line and does not open another, so "a\n" is one line and not two.
        QTest::newRow("one terminated") << "a\n" << Lines{"a"};
        QTest::newRow("last unterminated") << "a\nb" << Lines{"a", "b"};
        // Splitting leaves the carriage return in place; it is up to the number parser to stop
        // before it.
        QTest::newRow("carriage return kept") << "1\r\n2\r\n" << Lines{"1\r", "2\r"};
        QTest::newRow("empty line kept") << "\n\nx\n" << Lines{"", "", "x"};
    }
    void lines()
    {
        QFETCH(QString, text);
        QFETCH(Lines, lines);
        QCOMPARE(split_lines(text.toStdString()), lines);
    }

    void numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("found");
        QTest::newRow("plain") << "42" << 42 << true;
        QTest::newRow("blanks and sign") << "  -17" << -17 << true;
        // Reading stops at the first character that is no digit, as strtol does, which is also
        // what makes "3600\r" work.
        QTest::newRow("trailing text") << "12abc" << 12 << true;
        QTest::newRow("carriage return") << "3600\r" << 3600 << true;
        QTest::newRow("no digits") << "abc" << 0 << false;
        QTest::newRow("empty") << "" << 0 << false;
    }
    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QFETCH(bool, found);
        // Starts as the opposite of the expected value, so a call that does not set it fails the
        // check.
        bool got = !found;
        QCOMPARE(static_cast<int>(parse_c_long(text.toStdString(), &got)), value);
        QCOMPARE(got, found);
    }

    void int_lists_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::vector<int>>("values");
        QTest::newRow("two regions") << "0,100,200,50" << std::vector<int>{0, 100, 200, 50};
        // Empty pieces between commas are skipped, so ",0,,100" gives two values.
        QTest::newRow("runs of commas") << ",0,,100," << std::vector<int>{0, 100};
        QTest::newRow("blanks and junk") << " 7x, 8 ,-3" << std::vector<int>{7, 8, -3};
        QTest::newRow("repeated band") << "10,10" << std::vector<int>{10, 10};
        // A piece that holds a blank is not empty: it counts as 0 and keeps 100 in third place.
        QTest::newRow("blank piece") << "0, ,100" << std::vector<int>{0, 0, 100};
        QTest::newRow("letter piece") << "0,x,100" << std::vector<int>{0, 0, 100};
        QTest::newRow("sign alone") << "0,-,100" << std::vector<int>{0, 0, 100};
        QTest::newRow("three bands, one unreadable") << "10,x,30" << std::vector<int>{10, 0, 30};
        // Letters give a single 0, while commas alone give no value, so an empty result means that
        // there were no pieces.
        QTest::newRow("no number") << "abc" << std::vector<int>{0};
        QTest::newRow("commas only") << ",,," << std::vector<int>{};
        QTest::newRow("empty") << "" << std::vector<int>{};
    }
    void int_lists()
    {
        QFETCH(QString, text);
        QFETCH(std::vector<int>, values);
        QCOMPARE(parse_int_list(text.toStdString()), values);
    }

    void list_numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("has_number");
        QTest::newRow("numbers") << "0,x,100" << true;
        // parse_int_list would return two zeros for this text, the same as for "0,0". That is why
        // a separate function has to say whether a real number was there.
        QTest::newRow("letters") << "x,y" << false;
        QTest::newRow("blanks") << " , " << false;
        QTest::newRow("signs") << "-,+" << false;
        QTest::newRow("commas") << ",," << false;
        QTest::newRow("empty") << "" << false;
    }
    void list_numbers()
    {
        QFETCH(QString, text);
        QFETCH(bool, has_number);
        QCOMPARE(list_has_number(text.toStdString()), has_number);
    }

    void exposure_lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<float>("exposure");
        QTest::addColumn<QString>("problem");
        const QString unusable = "the exposure line is no usable number";
        QTest::newRow("plain") << "120.5" << 120.5f << "";
        // Just below the largest float, about 3.4028e38, so it must still be accepted.
        QTest::newRow("largest float") << "3.4e38" << 3.4e38f << "";
        // Text without digits is taken as 0 with no problem reported, unlike the rows below, which
        // fall back to 100.
        QTest::newRow("no digits gives 0") << "abc" << 0.0f << "";
        QTest::newRow("beyond float") << "1e39" << 100.0f << unusable;
        // Too large even for a double, so the conversion already overflows before the value is
        // narrowed to float.
        QTest::newRow("beyond double") << "1e400" << 100.0f << unusable;
        QTest::newRow("infinity") << "inf" << 100.0f << unusable;
        QTest::newRow("negative infinity") << "-INFINITY" << 100.0f << unusable;
        QTest::newRow("not a number") << "nan" << 100.0f << unusable;
    }
    void exposure_lines()
    {
        QFETCH(QString, line);
        QFETCH(float, exposure);
        QFETCH(QString, problem);
        Lines lines = complete_parameter_lines();
        lines[0] = line.toStdString();
        ParameterParse p = parse_parameter_lines(lines, true);
        QCOMPARE(p.record.explosure, exposure);
        QCOMPARE(QString::fromStdString(p.problem), problem);
        // A bad first line must not keep the following lines from being read.
        QCOMPARE(p.record.encoder, 7);
    }

    void complete_file_taken_as_it_stands()
    {
        Lines lines = complete_parameter_lines();
        // Lines past the thirteenth are ignored and cause no problem text.
        lines.push_back("fourteenth line");
        ParameterParse p = parse_parameter_lines(lines, true);
        QVERIFY(p.problem.empty());
        const ParameterRecord& r = p.record;
        QCOMPARE(r.explosure, 120.5f);
        QCOMPARE(r.encoder, 7);
        QCOMPARE(r.delay, 30);
        QCOMPARE(r.delay_rgb, 40);
        QCOMPARE(r.valve, 9);
        QCOMPARE(r.mroi, std::string("0,100,200,50"));
        QCOMPARE(r.r, 10);
        QCOMPARE(r.g, 20);
        QCOMPARE(r.b, 30);
        QCOMPARE(r.valid, std::string("10,10,3"));
        QCOMPARE(r.threshold, 16);
        QCOMPARE(r.threshold_rgb, 5);
        QCOMPARE(r.padding, 150);

        Lines written = format_parameter_lines(r);
        QCOMPARE(written.size(), size_t(13));
        QCOMPARE(written[0], std::string("120.500000"));
        QCOMPARE(written[12], std::string("150"));
        QCOMPARE(Lines(written.begin() + 1, written.end()), Lines(lines.begin() + 1, lines.begin() + 13));
    }

    void incomplete_files_data()
    {
        QTest::addColumn<Lines>("lines");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("problem");
        QTest::newRow("missing") << Lines{} << false << "missing";
        QTest::newRow("empty") << Lines{} << true << "0 of 13 lines";
        QTest::newRow("five lines") << Lines{"50", "2", "3", "4", "5"} << true << "5 of 13 lines";
        Lines no_mroi = complete_parameter_lines();
        no_mroi[5] = "none";
        QTest::newRow("MROI without number") << no_mroi << true << "no number in the MROI line";
        Lines no_valid = complete_parameter_lines();
        no_valid[9] = ",,";
        QTest::newRow("bands without number") << no_valid << true << "no number in the band line";
        // About 4 MiB of buffers per band: a list longer than the sensor's
        // 1081 rows (a 1 MiB file holds 500,000 of them) is refused.
        Lines too_many = complete_parameter_lines();
        too_many[9] = QByteArray("5,").repeated(1082).toStdString();
        QTest::newRow("more bands than sensor rows") << too_many << true
            << "the band line lists 1082 bands, more than the sensor's 1081 rows";
    }
    void as_many_bands_as_sensor_rows_are_kept()
    {
        Lines lines = complete_parameter_lines();
        lines[9] = QByteArray("5,").repeated(1081).toStdString();
        ParameterParse p = parse_parameter_lines(lines, true);
        QVERIFY(p.problem.empty());
        QCOMPARE(p.record.valid, lines[9]);
    }
    void incomplete_files()
    {
        QFETCH(Lines, lines);
        QFETCH(bool, found);
        QFETCH(QString, problem);
        ParameterParse p = parse_parameter_lines(lines, found);
        QCOMPARE(QString::fromStdString(p.problem), problem);
        // Everything a later stage reads must be usable: lists with numbers,
        // thresholds in their range, bands at a valid index.
        const ParameterRecord& r = p.record;
        QVERIFY(!parse_int_list(r.mroi).empty());
        QVERIFY(!parse_int_list(r.valid).empty());
        if (lines.size() < 11) {
            QVERIFY(r.threshold >= 1 && r.threshold <= 16);
            QVERIFY(r.threshold_rgb >= 1 && r.threshold_rgb <= 16);
        }
        // Lines that were there keep their values.
        if (lines.size() >= 5) {
            QCOMPARE(r.explosure, static_cast<float>(std::strtod(lines[0].c_str(), nullptr)));
            QCOMPARE(r.valve, static_cast<int>(std::strtol(lines[4].c_str(), nullptr, 10)));
        }
    }

    void system_lines_data()
    {
        QTest::addColumn<Lines>("lines");
        QTest::addColumn<bool>("found");
        QTest::addColumn<uint>("lamp");
        QTest::addColumn<QString>("password");
        QTest::addColumn<uint>("run");
        QTest::addColumn<QString>("problem");
        QTest::newRow("hours") << Lines{"7200", "1234", "10800"} << true << 7200u << "1234" << 10800u << "";
        QTest::newRow("carriage returns") << Lines{"5\r", "1234\r", "6\r"} << true << 5u << "1234\r" << 6u << "";
        QTest::newRow("low 32 bits") << Lines{"4294967297", "", "-1"} << true << 1u << "" << 4294967295u << "";
        QTest::newRow("extra lines ignored") << Lines{"1", "pw", "2", "junk"} << true << 1u << "pw" << 2u << "";
        QTest::newRow("missing") << Lines{} << false << 0u << "" << 0u << "missing";
        QTest::newRow("two lines") << Lines{"9", "pw"} << true << 9u << "pw" << 0u << "2 of 3 lines";
        QTest::newRow("not numbers") << Lines{"x", "pw", "y"} << true << 0u << "pw" << 0u
                                     << "line 1 (lamp seconds) is not a number, line 3 (running seconds) is not a number";
    }
    void system_lines()
    {
        QFETCH(Lines, lines);
        QFETCH(bool, found);
        QFETCH(uint, lamp);
        QFETCH(QString, password);
        QFETCH(uint, run);
        QFETCH(QString, problem);
        SystemParse p = parse_system_lines(lines, found);
        QCOMPARE(p.file.lamp_seconds, lamp);
        QCOMPARE(QString::fromStdString(p.file.password), password);
        QCOMPARE(p.file.run_seconds, run);
        QCOMPARE(QString::fromStdString(p.problem), problem);
        Lines written = format_system_lines(p.file);
        QCOMPARE(written, (Lines{std::to_string(lamp), password.toStdString(), std::to_string(run)}));
    }
};

// Creates no application object, which is enough because these functions need no event loop.
QTEST_APPLESS_MAIN(TestSettingsFormat)
#include "test_settings_format.moc"
