#include "plant_report.h"

#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"
#include "plant_console.h"
#include "run_quarters.h"
#include "shadow_maps.h"
#include "widget.h"

#include <PvSim.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

PlantCounts collect_plant_counts(const Widget& widget)
{
    PlantCounts c;
    if (widget.send_thread) {
        c.pairs_handled = widget.send_thread->pairs_handled();
        c.zero_maps = widget.send_thread->zero_maps();
        c.maps_of_ended_runs = widget.maps_of_ended_runs;
    }
    if (spectral_frames) {
        c.spectral_frames = spectral_frames->ring().published_count();
        c.spectral_dropped = spectral_frames->ring().dropped_count();
    }
    if (rgb_frames) {
        c.rgb_frames = rgb_frames->published_count();
        c.rgb_dropped = rgb_frames->dropped_count();
    }
    return c;
}

std::vector<int64_t> read_classify_times(const std::string& log_path)
{
    std::vector<int64_t> times;
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
        long pair;
        long long spectral_us, rgb_us;
        long long us;
        // The number of converted fields tells the two formats apart. "pair 7 classified spectral
        // 1200 us rgb 800 us" converts three and gives 2000000 ns. Lines of neither form are
        // skipped, and a log that cannot be opened gives an empty list.
        if (std::sscanf(line.c_str(), "pair %ld classified spectral %lld us rgb %lld us", &pair, &spectral_us,
                        &rgb_us) == 3)
            times.push_back((spectral_us + rgb_us) * 1000);
        else if (std::sscanf(line.c_str(), "pair %ld classified in %lld us", &pair, &us) == 2)
            times.push_back(us * 1000);   // the Python kit's log
    }
    return times;
}

std::vector<std::string> read_lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string read_model_line(const std::string& log_path)
{
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model ", 0) == 0)
            return line.substr(6);
    return {};
}

static bool write_text(const std::string& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        plant_complain("cannot write " + path);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the disk only on closing, so fclose() can fail too. It stands first
    // so that the file is closed after a short write as well.
    return std::fclose(f) == 0 && ok;
}

static int64_t encoder_position_at(int64_t monotonic_ns)
{
    using namespace std::chrono;
    const auto since_boot = duration_cast<steady_clock::duration>(nanoseconds(monotonic_ns));
    return pvsim::encoder_position_at(steady_clock::time_point(since_boot));
}

static bool read_lower_runs(const std::string& log_path, size_t maps_received, LowerRuns* runs)
{
    std::ifstream in(log_path);
    if (!in) {
        plant_complain("cannot read " + log_path);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *runs = lower_runs(parse_lower_log(text.str()), encoder_position_at);
    if (runs->maps == maps_received)
        return true;
    plant_complain(log_path + " has " + std::to_string(runs->maps) + " valve maps, the map file " +
                   std::to_string(maps_received));
    return false;
}

bool write_plant_report(const std::vector<PairOrigin>& origins, const std::string& maps_path,
                        const std::string& lower_log_path, const PlantCounts& counts, const RunFacts& facts,
                        const RunLabels& labels, const std::string& shadow_lines, const std::string& report_path,
                        const std::string& values_path)
{
    std::vector<SavedValveMap> received;
    std::string error;
    bool ok = true;
    if (read_saved_valve_maps(maps_path, &received, &error) != 0) {
        plant_complain(error);
        ok = false;
    }
    LowerRuns lower;
    ok = read_lower_runs(lower_log_path, received.size(), &lower) && ok;
    const SortingReport report = make_sorting_report(origins, received, lower, *pvsim::scene(), counts, facts);
    const std::optional<BeltStretch> stretch = belt_stretch(origins);
    const std::string text = report_text(report) + good_rejects_line(good_rejects_text(report.belt.good_by_material)) +
                             quarters_text(score_quarters(lower, received, origins, *pvsim::scene()), facts.line_rate) +
                             budget_line(facts.line_rate, report.classify.median_ms, report.classify.max_ms,
                                         report.classify.count, labels.model) +
                             shadow_lines +
                             side_by_side_text(score_side_by_side(origins, received, lower,
                                                                  read_shadow_cells(labels.shadow_cells),
                                                                  labels.padding, *pvsim::scene())) +
                             labels_text(labels, stretch);
    std::printf("\n%s", text.c_str());
    ok = write_text(report_path, text) && ok;
    plant_say("report written to " + report_path);
    if (!values_path.empty())
        ok = write_text(values_path, report_values(report) + good_rejects_values(report.belt.good_by_material) +
                                         labels_values(stretch)) &&
             ok;
    std::fflush(stdout);
    return ok;
}
