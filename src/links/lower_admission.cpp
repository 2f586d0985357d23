#include "links/lower_admission.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

std::string canonical_address(const std::string& text)
{
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return "";
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6.s6_addr, mapped_prefix, sizeof mapped_prefix) == 0) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    }
    return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

LowerVerdict admit_lower(const LowerAllowList& list, const std::string& address, const LowerCurrent& current,
                         bool replacement_allowed)
{
    LowerVerdict v;
    if (!list.fault.empty()) {
        v.kind = LowerVerdict::refuse_list;
        return v;
    }
    if (!list.addresses.empty() &&
        (address.empty() || std::find(list.addresses.begin(), list.addresses.end(), address) == list.addresses.end())) {
        v.kind = LowerVerdict::refuse_address;
        return v;
    }
    if (!current.present) {
        v.kind = LowerVerdict::take;
        return v;
    }
    // A link gone or alive alike: each change of hands is counted, or a
    // stream of connects that close at once would stop the cameras at each.
    v.kind = replacement_allowed ? LowerVerdict::replace : LowerVerdict::refuse_rate;
    return v;
}

void ReplacementLimit::refill(int64_t now_ms)
{
    if (tokens_ < 0) {
        tokens_ = burst_;
        since_ms_ = now_ms;
        return;
    }
    if (tokens_ >= burst_) {
        since_ms_ = now_ms;
        return;
    }
    const int64_t gained = refill_ms_ > 0 ? (now_ms - since_ms_) / refill_ms_ : burst_;
    if (gained <= 0)
        return;
    tokens_ = int(std::min<int64_t>(burst_, tokens_ + gained));
    since_ms_ = tokens_ >= burst_ ? now_ms : since_ms_ + gained * refill_ms_;
}

bool ReplacementLimit::room(int64_t now_ms)
{
    refill(now_ms);
    return tokens_ > 0;
}

std::string ReplacementLimit::describe() const
{
    return "at most " + std::to_string(burst_) + " at once, then one every " +
           (refill_ms_ % 1000 == 0 ? std::to_string(refill_ms_ / 1000) + " s" : std::to_string(refill_ms_) + " ms");
}

void ReplacementLimit::spend(int64_t now_ms)
{
    refill(now_ms);
    if (tokens_ > 0)
        --tokens_;
}

std::string refusal_line(LowerVerdict::Kind why, const std::string& address, const std::string& detail)
{
    const std::string from = "*** connection from " + (address.empty() ? std::string("an unknown address") : address);
    switch (why) {
    case LowerVerdict::refuse_address:
        return from + " refused: not a lower-machine address ***";
    case LowerVerdict::refuse_list:
        return from + " refused: the lower machine's addresses cannot be read (" + detail + ") ***";
    case LowerVerdict::refuse_rate:
        return from + " refused: the lower-machine link changed hands too often (" + detail + ") ***";
    default:
        return "";
    }
}

std::string RefusalTally::refused(int64_t now_ms, LowerVerdict::Kind why, const std::string& address,
                                  const std::string& detail)
{
    ++total_;
    if (open_ && now_ms - last_ms_ < quiet_ms_) {
        last_ms_ = now_ms;
        ++counted_;
        ++by_kind_[why];
        return "";
    }
    open_ = true;
    first_ms_ = last_ms_ = now_ms;
    counted_ = 0;
    std::fill(std::begin(by_kind_), std::end(by_kind_), 0);
    return refusal_line(why, address, detail);
}

std::string RefusalTally::summary(int64_t now_ms)
{
    std::string parts;
    const std::pair<LowerVerdict::Kind, const char*> kinds[] = {
        {LowerVerdict::refuse_address, "not from a lower-machine address"},
        {LowerVerdict::refuse_list, "while the addresses cannot be read"},
        {LowerVerdict::refuse_rate, "over the replacement limit"},
    };
    for (const auto& [kind, words] : kinds)
        if (by_kind_[kind] > 0)
            parts += (parts.empty() ? "" : ", ") + std::to_string(by_kind_[kind]) + " " + words;
    const std::string line = "*** " + std::to_string(counted_) + " more connection" + (counted_ == 1 ? "" : "s") +
                             " refused in " + std::to_string((now_ms - first_ms_ + 999) / 1000) + " s (" + parts +
                             "); " + std::to_string(total_) + " refused since start ***";
    counted_ = 0;
    std::fill(std::begin(by_kind_), std::end(by_kind_), 0);
    first_ms_ = now_ms;
    return line;
}

std::string RefusalTally::due(int64_t now_ms)
{
    if (!open_)
        return "";
    const bool quiet = now_ms - last_ms_ >= quiet_ms_;
    if (quiet)
        open_ = false;
    if (counted_ == 0)
        return "";
    if (quiet || now_ms - first_ms_ >= longest_ms_)
        return summary(now_ms);
    return "";
}
