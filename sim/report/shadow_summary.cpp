#include "shadow_summary.h"

#include "spread.h"

#include <cstdio>

ShadowSummary read_shadow_lines(const std::vector<std::string>& lines)
{
    ShadowSummary s;
    for (const std::string& line : lines) {
        long pair;
        long long us, sl, ss, sb, rl, rs, rb;
        if (line.rfind("shadow ", 0) == 0) {
            s.model = line.substr(7);
        } else if (std::sscanf(line.c_str(),
                               "pair %ld shadow in %lld us: spectral live %lld shadow %lld both %lld, rgb live %lld "
                               "shadow %lld both %lld",
                               &pair, &us, &sl, &ss, &sb, &rl, &rs, &rb) == 8) {
            s.ns.push_back(us * 1000);
            s.both += sb + rb;
            s.either += sl + ss - sb + rl + rs - rb;
        } else if (line.rfind("pair ", 0) == 0 && line.find(" shadow skipped") != std::string::npos) {
            ++s.skipped;
        }
    }
    return s;
}

std::string shadow_text(const ShadowSummary& s, double budget_ms)
{
    if (s.model.empty())
        return {};
    const Spread t = spread_of(s.ns);
    char text[512];
    std::snprintf(text, sizeof text,
                  "  %-24s%s: %d pairs, median %.1f ms, max %.1f ms (the budget %.0f ms%s), marks agree %.1f %% with "
                  "the live model's (both of either), %d skipped while the next pair waited; fired nothing\n",
                  "shadow model", s.model.c_str(), t.count, t.median_ms, t.max_ms, budget_ms,
                  t.median_ms > budget_ms ? ": OVER it" : "", s.either ? 100.0 * double(s.both) / double(s.either) : 100.0,
                  s.skipped);
    return text;
}
