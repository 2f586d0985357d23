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

LowerVerdict admit_lower(const std::vector<std::string>& allowed, const std::string& address,
                         const LowerCurrent& current)
{
    LowerVerdict v;
    const bool replaces = current.present && current.alive;
    if (allowed.empty()) {
        v.kind = replaces ? LowerVerdict::replace : LowerVerdict::take;
        return v;
    }
    const std::string shown = address.empty() ? "an unknown address" : address;
    if (address.empty() || std::find(allowed.begin(), allowed.end(), address) == allowed.end()) {
        v.kind = LowerVerdict::refuse_address;
        v.line = "*** connection from " + shown + " refused: not a lower-machine address ***";
        return v;
    }
    if (!replaces) {
        v.kind = LowerVerdict::take;
        return v;
    }
    if (address == current.address) {
        v.kind = LowerVerdict::replace;
        return v;
    }
    v.kind = LowerVerdict::refuse_busy;
    v.line = "*** connection from " + shown + " refused: the lower machine at " + current.address +
             " is still connected ***";
    return v;
}
