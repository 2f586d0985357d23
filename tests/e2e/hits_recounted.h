#pragma once
// The report's hit figure of a plant run held against a recount from the
// lower machine's own log and maps and the belt scene.

#include "plant_run.h"
#include "slot_recount.h"

#include <QFile>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

namespace {

// The line of the log that starts with the time stamp and then `what`.
int64_t logged_ns(const std::string& log, const std::string& what)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        long long s = 0, us = 0;
        int at = 0;
        const bool stamped = std::sscanf(line.c_str(), "%lld.%lld %n", &s, &us, &at) >= 2;
        if (stamped && line.compare(size_t(at), what.size(), what) == 0)
            return s * 1000000000 + us * 1000;
    }
    return -1;
}

// The encoder's count at "st" and "sp" is the plant's; in between the
// belt runs steadily at its rate (a camera that misses pulses does not
// slow the encoder).
void verify_hits_recounted(const Values& v, const QString& workdir)
{
    QFile file(workdir + "/lower_machine.log");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::string log = file.readAll().toStdString();
    std::vector<SavedValveMap> maps;
    std::string error;
    QVERIFY2(read_saved_valve_maps((workdir + "/valve_maps").toStdString(), &maps, &error) == 0, error.c_str());
    const int64_t start_ns = logged_ns(log, "frame st"), stop_ns = logged_ns(log, "frame sp");
    QVERIFY(start_ns > 0 && stop_ns > start_ns);
    const auto start = int64_t(v.value("first_run_start_position")), stop = int64_t(v.value("first_run_end_position"));
    const double rate = v.value("line_rate");
    auto position_at = [&](int64_t ns) {
        if (ns == stop_ns)
            return stop;
        return start + int64_t(std::floor(double(ns - start_ns) * rate / 1e9));
    };
    const Recount expected = recount(log, maps, belt::Scene(1), position_at);
    QVERIFY(expected.judged > 0);
    QCOMPARE(double(expected.judged), v.value("foreign_objects"));
    QCOMPARE(double(expected.hit), v.value("foreign_hit"));
}

}  // namespace
