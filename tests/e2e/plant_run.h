#pragma once
// Runs sorter_plant as a user would, offscreen, on its own working
// directory, report and figures in a temporary directory.

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

namespace {

constexpr int run_limit_ms = 240000;

using Values = QMap<QString, double>;

Values read_values(const QString& path)
{
    Values values;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return values;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2)
            values[QString::fromUtf8(words[0])] = words[1].toDouble();
    }
    return values;
}

[[maybe_unused]] QStringList read_lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n');
}

struct PlantRun {
    QTemporaryDir dir;
    QProcess process;
    QByteArray output;

    QString workdir() const { return dir.filePath("work"); }
    QString values_path() const { return dir.filePath("report.values"); }
    QString report_path() const { return dir.filePath("report.txt"); }

    void start(const QStringList& extra)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(SORTER_PLANT, QStringList{"--offscreen", "--line-rate", QString::number(E2E_LINE_RATE),
                                                "--workdir", workdir(), "--report", report_path(), "--values",
                                                values_path()} +
                                        extra);
    }
    // Reads output until it matches, or the run ends.
    bool wait_for_output(const QRegularExpression& pattern, int timeout_ms)
    {
        QElapsedTimer clock;
        clock.start();
        auto seen = [&] { return pattern.match(QString::fromUtf8(output)).hasMatch(); };
        while (!seen() && clock.elapsed() < timeout_ms && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(200);
            output += process.readAll();
        }
        return seen();
    }
    bool finish()
    {
        const bool ended = process.waitForFinished(run_limit_ms);
        output += process.readAll();
        if (!ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    // Under the sanitizers: nothing found in the peers either (findings in
    // the launcher itself already fail its exit status).
    bool sanitizers_quiet() const
    {
        return !output.contains("Sanitizer") && !output.contains("runtime error:");
    }
};

}  // namespace
