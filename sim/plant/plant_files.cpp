#include "plant_files.h"

#include "belt/geometry.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace {

void write_if_absent(const QString& name, const QByteArray& content)
{
    QFile f(name);
    if (f.exists())
        return;
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
}

std::optional<std::vector<std::string>> read_lines(const char* path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return split_lines(f.readAll().toStdString());
}

}  // namespace

void prepare_working_directory(const std::string& source_dir)
{
    write_if_absent("parameter",
                    "100.000000\n1\n0\n0\n1\n0,224\n120\n60\n20\n"
                    "10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,170,180,190,200,210,220\n"
                    "8\n8\n2\n");
    write_if_absent("sys_parameter", "0\n1234\n0\n");
    QDir().mkpath("image");
    // QFile::copy does not overwrite, so an image already in a kept directory stays.
    QFile::copy(QString::fromStdString(source_dir + "/image/lorv.jpg"), "image/lorv.jpg");
}

bool set_parameter_thresholds(int spectral, int rgb)
{
    const auto read = read_lines("parameter");
    std::vector<std::string> lines = read.value_or(std::vector<std::string>{});
    if (lines.size() < size_t(parameter_line_count))
        lines = format_parameter_lines(parse_parameter_lines(lines, read.has_value()).record);
    lines[10] = std::to_string(spectral);
    lines[11] = std::to_string(rgb);
    QSaveFile f("parameter");
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const std::string text = join_lines(lines);
    f.write(text.data(), qint64(text.size()));
    return f.commit();
}

ParameterRecord read_parameter_record()
{
    const auto lines = read_lines("parameter");
    return parse_parameter_lines(lines.value_or(std::vector<std::string>{}), lines.has_value()).record;
}

std::optional<SystemFile> read_counters()
{
    const auto lines = read_lines("sys_parameter");
    if (!lines)
        return std::nullopt;
    return parse_system_lines(*lines, true).file;
}

namespace {

// Regions 10,2,50,3 give rows 10, 11, 50, 51, 52. A start without a count is ignored. Rows beyond
// the sensor are clamped, not dropped, which keeps the line's length equal to the sum of the
// counts.
std::vector<int> line_rows_of(const std::vector<int>& mroi)
{
    std::vector<int> rows;
    for (size_t i = 0; i + 1 < mroi.size() && mroi[i + 1] > 0; i += 2)
        for (int k = 0; k < mroi[i + 1]; ++k)
            rows.push_back(std::clamp(mroi[i] + k, 0, belt::sensor_rows - 1));
    return rows;
}

}  // namespace

int bands_outside_line(const std::vector<int>& mroi, const std::vector<int>& valid)
{
    const int height = int(line_rows_of(mroi).size());
    return int(std::count_if(valid.begin(), valid.end(), [height](int band) { return band < 0 || band >= height; }));
}

std::vector<int> sensor_rows_of_bands(const std::vector<int>& mroi, const std::vector<int>& valid)
{
    const std::vector<int> line_rows = line_rows_of(mroi);
    std::vector<int> rows;
    // Without rows the clamp below would have an upper bound of -1, under its lower one.
    if (line_rows.empty())
        return rows;
    for (int band : valid)
        rows.push_back(line_rows[size_t(std::clamp(band, 0, int(line_rows.size()) - 1))]);
    return rows;
}

std::string join_numbers(const std::vector<int>& numbers)
{
    std::string text;
    for (int n : numbers)
        text += (text.empty() ? "" : ",") + std::to_string(n);
    return text;
}
