#include "sorting_report.h"

#include "memory_trend.h"
#include "valve_map_hash.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

// Belt lines from the first to the last line of a spectral frame with none missing: 255 steps lie
// between 256 lines.
constexpr int64_t spectral_frame_span = 255 * belt::rgb_lines_per_spectral_line;

// The arguments go through varargs, so each must have exactly the type its specifier names; that
// is why 64-bit values are cast to long long by the callers. Text beyond 255 characters is cut
// off.
template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// uint64_t is a different type from one platform to another, while %lld needs long long.
long long whole(uint64_t n) { return (long long)n; }

// The 99th percentile with the count it is taken over; by rank it is the
// maximum itself below 100 values, and says so.
std::string p99_text(const Spread& s, const char* what)
{
    if (s.count < 100)
        return format("99th percentile %.1f ms over %d %s (under 100: the maximum)", s.p99_ms, s.count, what);
    return format("99th percentile %.1f ms over %d %s", s.p99_ms, s.count, what);
}

std::string seconds_line(const std::optional<uint32_t>& before, const std::optional<uint32_t>& after)
{
    if (!before || !after)
        return "unknown";
    // Widened to signed 64 bits before subtracting, so a counter that went down shows as such: 100
    // to 90 gives "-10 (100 -> 90)".
    return format("%+lld (%u -> %u)", (long long)*after - (long long)*before, *before, *after);
}

// Figures of the frames each map came from, by their own belt lines.
void frame_figures(const std::vector<PairOrigin>& origins, const std::vector<SavedValveMap>& received, size_t n,
                   SortingReport& r, std::vector<PlacedMap>& on_frames)
{
    std::vector<int64_t> latencies, past_stop;
    const PairOrigin* previous = nullptr;
    for (size_t k = 0; k < n; ++k) {
        const PairOrigin& o = origins[k];
        const bool overtaken = std::any_of(r.facts.stop_ns.begin(), r.facts.stop_ns.end(), [&](int64_t stop) {
            return o.last_line_ns <= stop && stop < received[k].time_ns;
        });
        if (o.last_line_ns > 0 && overtaken) {
            past_stop.push_back(received[k].time_ns - o.last_line_ns);
        } else if (o.last_line_ns > 0) {
            latencies.push_back(received[k].time_ns - o.last_line_ns);
            if (!r.slowest_map || latencies.back() > received[*r.slowest_map].time_ns - origins[*r.slowest_map].last_line_ns)
                r.slowest_map = k;
        }
        if (!o.rgb_first_line) {
            ++r.maps_unplaced;
            continue;
        }
        on_frames.push_back({*o.rgb_first_line, reinterpret_cast<const uint8_t*>(received[k].map.constData())});
        if (o.spectral_first_line) {
            const int64_t offset = *o.rgb_first_line - *o.spectral_first_line;
            r.offset_min = std::min(r.offset_min.value_or(offset), offset);
            r.offset_max = std::max(r.offset_max.value_or(offset), offset);
            if (o.spectral_last_line && *o.spectral_last_line - *o.spectral_first_line != spectral_frame_span)
                ++r.spectral_frames_short;
        }
        if (previous && previous->run == o.run && *o.rgb_first_line != *previous->rgb_first_line + belt::rgb_frame_lines)
            ++r.rgb_gaps;
        previous = &o;
    }
    r.latency = spread_of(std::move(latencies));
    r.latency_past_stop = spread_of(std::move(past_stop));
}

}  // namespace

SortingReport make_sorting_report(const std::vector<PairOrigin>& origins, const std::vector<SavedValveMap>& received,
                                  const LowerRuns& lower, const belt::Scene& scene, const PlantCounts& counts,
                                  const RunFacts& facts)
{
    SortingReport r;
    r.counts = counts;
    r.facts = facts;
    r.maps_emitted = origins.size();
    r.maps_received = received.size();
    for (const PairOrigin& o : origins)
        r.maps_classified += o.classified;

    const size_t n = std::min(origins.size(), received.size());
    for (size_t k = 0; k < n; ++k) {
        const QByteArray& map = received[k].map;
        const bool same = received[k].index == k &&
                          valve_map_hash(reinterpret_cast<const uint8_t*>(map.constData()), size_t(map.size())) ==
                              origins[k].map_hash;
        if (same)
            ++r.maps_matching;
        else if (!r.first_mismatch)
            r.first_mismatch = k;
    }

    std::vector<PlacedMap> on_frames, placed;
    frame_figures(origins, received, n, r, on_frames);
    r.on_frames = score_maps(std::move(on_frames), scene);
    r.firing = place_by_slot(lower, received, origins, placed);
    r.belt = score_maps(std::move(placed), scene);
    r.classify = spread_of(facts.classify_ns);
    return r;
}

std::string report_text(const SortingReport& r)
{
    const BeltScore& b = r.belt;
    const PlantCounts& c = r.counts;
    std::ostringstream out;
    auto line = [&out](const char* name, const std::string& value) {
        out << format("  %-24s", name) << value << "\n";
    };
    out << "Sorting report\n";
    line("belt", format("%.1f s of sorting at %.0f lines/s", r.facts.belt_seconds, r.facts.line_rate));
    line("frames captured", format("spectral %lld, RGB %lld", whole(c.spectral_frames), whole(c.rgb_frames)));
    line("frame pairs", format("%lld handled: %lld exchanged with the classifier, %lld zero maps, %lld after the "
                               "stop (not sent)",
                               whole(c.pairs_handled), whole(r.maps_classified), whole(c.zero_maps),
                               whole(c.maps_of_ended_runs)));
    line("frames dropped", format("spectral %lld, RGB %lld (camera lines lost while sorting: spectral %lld, RGB %lld)",
                                  whole(c.spectral_dropped), whole(c.rgb_dropped), whole(c.spectral_lines_lost),
                                  whole(c.rgb_lines_lost)));
    std::string maps =
        format("%lld emitted, %lld received by the lower machine", whole(r.maps_emitted), whole(r.maps_received));
    if (r.in_order())
        maps += ", every one in order, none missing";
    else if (r.first_mismatch)
        maps += format(", NOT in order: map %lld differs from the one emitted", whole(*r.first_mismatch));
    else
        maps += format(", %lld MISSING", whole(r.maps_emitted) - whole(r.maps_received));
    line("valve maps", maps);
    const SlotFigures& f = r.firing;
    line("slots", format("%lld stretches of belt passed the valves in %lld run%s: %lld fired by their map, "
                         "%lld maps late, %lld without a map",
                         whole(f.owed), whole(f.runs), f.runs == 1 ? "" : "s", whole(f.slots_fired),
                         whole(f.maps_late), whole(f.slots_without_map)));
    if (f.maps_compared)
        line("maps on their slots",
             format("%lld of %lld fired off their stretch (a frame more than %lld lines away); largest %+lld, "
                    "typically %lld lines (frame's first line - slot's)",
                    whole(f.maps_off_stretch), whole(f.maps_compared), (long long)on_stretch_lines,
                    (long long)*f.offset_largest, (long long)*f.offset_typical));
    if (f.maps_outside_runs)
        line("  not fired", format("%lld maps before a \"st\" or after a \"sp\"", whole(f.maps_outside_runs)));
    line("foreign objects", format("%d judged: %d hit (%.1f %%), %d missed; %d at the ends of the run not judged",
                                   b.objects, b.hit, 100 * r.hit_share(), b.objects - b.hit, b.partly_covered));
    std::string by;
    for (belt::Material m : belt::all_foreign_materials) {
        const MaterialScore& s = b.by_material[static_cast<int>(m)];
        if (s.objects)
            by += format("%s%s %d/%d", by.empty() ? "" : ", ", belt::material_name(m), s.hit, s.objects);
    }
    if (!by.empty())
        line("  hit by material", by);
    for (size_t i = 0; i < b.missed.size() && i < 5; ++i) {
        const MissedObject& m = b.missed[i];
        line("  missed", format("%s at belt rows %lld-%lld, channels %d-%d", belt::material_name(m.material),
                                (long long)m.row_begin, (long long)m.row_end - 1, m.channel_begin, m.channel_end - 1));
    }
    line("foreign area fired", format("%.1f %% of %lld valve cells over foreign matter",
                                      b.foreign_cells ? 100.0 * b.foreign_cells_fired / b.foreign_cells : 0.0,
                                      (long long)b.foreign_cells));
    line("good material rejected",
         format("%.1f %% of the valve-on area (%lld of %lld cells); %.3f %% of the good area",
                100 * r.false_reject_share(), (long long)b.fired_outside_foreign, (long long)b.fired,
                100 * r.good_rejected_share()));
    if (r.latency.count)
        line("latency", format("median %.1f ms, %s, max %.1f ms (map %lld); "
                               "from the last camera line of a pair to its map at the lower machine",
                               r.latency.median_ms, p99_text(r.latency, "maps").c_str(), r.latency.max_ms,
                               whole(r.slowest_map.value_or(0))));
    if (r.latency_past_stop.count)
        line("  past a stop", format("%d maps reached it after the stop, up to %.1f ms (the stop holds the GUI "
                                     "thread); not in the latency above",
                                     r.latency_past_stop.count, r.latency_past_stop.max_ms));
    if (r.classify.count)
        line("classifier", format("median %.1f ms per pair, %s, max %.1f ms", r.classify.median_ms,
                                  p99_text(r.classify, "pairs").c_str(), r.classify.max_ms));
    if (r.offset_min)
        line("spectral vs RGB", format("RGB first row - spectral first line: %lld to %lld belt lines",
                                       (long long)*r.offset_min, (long long)*r.offset_max));
    if (r.spectral_frames_short || r.rgb_gaps || r.maps_unplaced)
        line("belt placement", format("%d spectral frames with lines missing, %d gaps between RGB frames, "
                                      "%lld maps without a belt position",
                                      r.spectral_frames_short, r.rgb_gaps, whole(r.maps_unplaced)));
    const BeltScore& frames = r.on_frames;
    line("on the frames' lines",
         format("%d judged: %d hit, %.1f %% of the foreign area fired (each map on its RGB frame's own belt "
                "lines, as an offline evaluation scores it)",
                frames.objects, frames.hit,
                frames.foreign_cells ? 100.0 * frames.foreign_cells_fired / frames.foreign_cells : 0.0));
    if (const auto m = memory_trend(r.facts.resident_kib, memory_settle_seconds))
        line("memory", format("resident %.1f MiB after the first minute, %.1f MiB at the end, at most %.1f MiB "
                              "(%+.2f %%)",
                              m->settled_kib / 1024.0, m->end_kib / 1024.0, m->max_kib / 1024.0, 100 * m->growth));
    else if (!r.facts.resident_kib.empty())
        line("memory", format("resident %.1f MiB at the end", r.facts.resident_kib.back() / 1024.0));
    std::string lamp = seconds_line(r.facts.lamp_seconds_before, r.facts.lamp_seconds_after);
    if (r.facts.monitor_lamp_seconds)
        lamp += format("; the monitor was told %u", *r.facts.monitor_lamp_seconds);
    line("lamp seconds", lamp);
    line("running seconds", seconds_line(r.facts.run_seconds_before, r.facts.run_seconds_after));
    return out.str();
}

std::string report_values(const SortingReport& r)
{
    std::ostringstream out;
    auto value = [&out](const char* name, double v) { out << format("%s %.9g\n", name, v); };
    auto optional = [&value](const char* name, const auto& v) {
        if (v)
            value(name, double(*v));
    };
    auto difference = [&value](const char* name, const std::optional<uint32_t>& a, const std::optional<uint32_t>& b) {
        if (a && b)
            value(name, double(int64_t(*b) - int64_t(*a)));
    };
    const BeltScore& b = r.belt;
    value("belt_seconds", r.facts.belt_seconds);
    value("line_rate", r.facts.line_rate);
    value("pairs_handled", double(r.counts.pairs_handled));
    value("zero_maps", double(r.counts.zero_maps));
    value("maps_of_ended_runs", double(r.counts.maps_of_ended_runs));
    value("spectral_frames", double(r.counts.spectral_frames));
    value("rgb_frames", double(r.counts.rgb_frames));
    value("spectral_dropped", double(r.counts.spectral_dropped));
    value("rgb_dropped", double(r.counts.rgb_dropped));
    value("spectral_lines_lost", double(r.counts.spectral_lines_lost));
    value("rgb_lines_lost", double(r.counts.rgb_lines_lost));
    value("maps_emitted", double(r.maps_emitted));
    value("maps_received", double(r.maps_received));
    value("maps_classified", double(r.maps_classified));
    value("maps_matching", double(r.maps_matching));
    value("maps_in_order", r.in_order() ? 1 : 0);
    optional("first_mismatch", r.first_mismatch);
    value("maps_unplaced", double(r.maps_unplaced));
    value("lower_runs", double(r.firing.runs));
    value("slots", double(r.firing.owed));
    value("slots_fired", double(r.firing.slots_fired));
    value("maps_late", double(r.firing.maps_late));
    value("slots_without_map", double(r.firing.slots_without_map));
    value("maps_outside_runs", double(r.firing.maps_outside_runs));
    value("maps_compared", double(r.firing.maps_compared));
    value("maps_off_stretch", double(r.firing.maps_off_stretch));
    optional("stretch_offset_largest", r.firing.offset_largest);
    optional("stretch_offset_typical", r.firing.offset_typical);
    optional("first_run_start_position", r.firing.first_start_position);
    optional("first_run_end_position", r.firing.first_end_position);
    value("frames_foreign_objects", r.on_frames.objects);
    value("frames_foreign_hit", r.on_frames.hit);
    value("frames_foreign_cells", double(r.on_frames.foreign_cells));
    value("frames_foreign_cells_fired", double(r.on_frames.foreign_cells_fired));
    value("frames_fired_cells", double(r.on_frames.fired));
    value("frames_fired_outside_foreign", double(r.on_frames.fired_outside_foreign));
    value("frames_good_cells", double(r.on_frames.good_cells));
    value("foreign_objects", b.objects);
    value("foreign_hit", b.hit);
    value("foreign_missed", b.objects - b.hit);
    value("foreign_partly_covered", b.partly_covered);
    value("hit_share", r.hit_share());
    value("foreign_cells", double(b.foreign_cells));
    value("foreign_cells_fired", double(b.foreign_cells_fired));
    value("fired_cells", double(b.fired));
    value("fired_outside_foreign", double(b.fired_outside_foreign));
    value("false_reject_share", r.false_reject_share());
    value("good_rejected_share", r.good_rejected_share());
    value("latency_maps", r.latency.count);
    value("latency_median_ms", r.latency.median_ms);
    value("latency_p99_ms", r.latency.p99_ms);
    value("latency_max_ms", r.latency.max_ms);
    optional("latency_slowest_map", r.slowest_map);
    value("latency_past_stop_maps", r.latency_past_stop.count);
    value("latency_past_stop_max_ms", r.latency_past_stop.max_ms);
    value("classify_median_ms", r.classify.median_ms);
    value("classify_p99_ms", r.classify.p99_ms);
    value("classify_pairs", r.classify.count);
    optional("offset_min", r.offset_min);
    optional("offset_max", r.offset_max);
    value("spectral_frames_short", r.spectral_frames_short);
    value("rgb_gaps", r.rgb_gaps);
    difference("lamp_seconds_added", r.facts.lamp_seconds_before, r.facts.lamp_seconds_after);
    difference("run_seconds_added", r.facts.run_seconds_before, r.facts.run_seconds_after);
    optional("lamp_seconds", r.facts.lamp_seconds_after);
    optional("run_seconds", r.facts.run_seconds_after);
    optional("monitor_lamp_seconds", r.facts.monitor_lamp_seconds);
    if (const auto m = memory_trend(r.facts.resident_kib, memory_settle_seconds)) {
        value("resident_settled_kib", double(m->settled_kib));
        value("resident_end_kib", double(m->end_kib));
        value("resident_max_kib", double(m->max_kib));
        value("resident_growth_share", m->growth);
    }
    return out.str();
}
