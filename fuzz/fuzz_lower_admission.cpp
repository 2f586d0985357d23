// The lower-machine port's admission as a state machine: random sequences of
// connections from a few addresses, of the current lower machine going away,
// of time passing and of bytes from any open connection, with and without an
// allow-list, or with one that could not be read. The glue's state (which
// connection is the lower machine, the replacement limit) follows each
// verdict as take_lower_connection does; the properties come from the rules:
// - with a list, the lower machine is always at a listed address, and a
//   stranger never becomes it nor restarts anything;
// - an unreadable list lets nobody in;
// - a live lower machine is replaced by the newest allowed connection, at
//   most `burst` times at once and once per refill after that;
// - only bytes from the current lower machine count as its error report.
// Input: byte 0 the allow-list (a bit per address, bit 5 unreadable), then
// one event a byte.

#include "fuzz_check.h"
#include "links/lower_admission.h"

#include <string>
#include <vector>

namespace {

const char* const addresses[] = {"192.168.1.20", "::ffff:192.168.1.21", "10.0.0.9", "fe80::1", "not an address"};
constexpr int address_count = 5;

struct Connection {
    std::string address;   // canonical
    bool open = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    LowerAllowList list;
    std::vector<std::string>& allowed = list.addresses;
    if (data[0] & 0x20)
        list.fault = "unreadable";
    for (int i = 0; i < address_count; ++i)
        if (data[0] & (1 << i)) {
            const std::string c = canonical_address(addresses[i]);
            if (!c.empty())
                allowed.push_back(c);
        }
    auto listed = [&](const std::string& a) {
        for (const std::string& x : allowed)
            if (x == a)
                return true;
        return false;
    };

    constexpr int burst = 3;
    constexpr int64_t refill_ms = 2000;
    ReplacementLimit limit(burst, refill_ms);
    RefusalTally tally;
    std::vector<int64_t> replaced_at;
    int64_t now = 0;
    uint64_t refused = 0;
    std::vector<Connection> connections;
    int current = -1;        // index of the lower machine, -1 before the first
    bool current_alive = false;
    for (size_t i = 1; i < size; ++i) {
        const uint8_t event = data[i];
        switch (event % 5) {
        case 0:
        case 1: {   // a connection from one of the addresses
            const std::string address = canonical_address(addresses[(event >> 2) % address_count]);
            LowerCurrent c;
            c.present = current >= 0;
            c.alive = c.present && current_alive;
            c.address = c.present ? connections[size_t(current)].address : "";
            const LowerVerdict v = admit_lower(list, address, c, limit.room(now));
            // The rules, written independently of the module.
            const bool may = list.fault.empty() && (allowed.empty() || listed(address));
            FUZZ_CHECK(!v.accepted() || may, "a connection admitted against the list");
            FUZZ_CHECK(may || v.kind != LowerVerdict::refuse_rate, "a stranger refused for the rate, not the list");
            if (may && !c.present)
                FUZZ_CHECK(v.kind == LowerVerdict::take, "the first lower machine not taken");
            if (may && c.present)
                FUZZ_CHECK(v.kind == (limit.room(now) ? LowerVerdict::replace : LowerVerdict::refuse_rate),
                           "the newest allowed connection neither replaced nor held back by the limit");
            if (!v.accepted()) {
                ++refused;
                const std::string line = tally.refused(now, v.kind, address, limit.describe());
                FUZZ_CHECK(line.empty() || line.rfind("*** ", 0) == 0, "a refusal line not marked ***");
            }
            if (v.kind == LowerVerdict::replace) {
                limit.spend(now);
                replaced_at.push_back(now);
                int recent = 0;
                for (int64_t t : replaced_at)
                    recent += now - t < refill_ms ? 1 : 0;
                FUZZ_CHECK(recent <= burst, "more replacements at once than the burst");
                FUZZ_CHECK(int64_t(replaced_at.size()) <= burst + now / refill_ms,
                           "more replacements than the limit gives over the run");
            }
            if (v.accepted()) {
                FUZZ_CHECK(v.kind == (c.present ? LowerVerdict::replace : LowerVerdict::take), "take and replace mixed");
                if (current >= 0)
                    connections[size_t(current)].open = false;
                connections.push_back({address});
                current = int(connections.size()) - 1;
                current_alive = true;
            }
            break;
        }
        case 2:     // the lower machine goes away (closes, or stalls)
            current_alive = false;
            break;
        case 3: {   // bytes from one of the connections
            if (connections.empty())
                break;
            const size_t from = (event >> 2) % connections.size();
            const bool counts = int(from) == current && connections[from].open;
            FUZZ_CHECK(!counts || allowed.empty() || listed(connections[from].address),
                       "bytes from a stranger count as an error report");
            break;
        }
        case 4: {   // time passes, and the summary comes when due
            now += int64_t(event >> 3) * 250;
            const std::string line = tally.due(now);
            FUZZ_CHECK(line.empty() || line.rfind("*** ", 0) == 0, "a summary line not marked ***");
            break;
        }
        }
        FUZZ_CHECK(tally.total() == refused, "a refusal not counted");
        if (!list.fault.empty())
            FUZZ_CHECK(current < 0, "a lower machine taken while the list is unreadable");
        if (current >= 0 && !allowed.empty())
            FUZZ_CHECK(listed(connections[size_t(current)].address), "the lower machine is not at a listed address");
    }
    return 0;
}
