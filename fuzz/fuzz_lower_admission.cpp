// The lower-machine port's admission as a state machine: random sequences of
// connections from a few addresses, of the current lower machine going away
// and of bytes from any open connection, with and without an allow-list.
// The glue's state (which connection is the lower machine) follows each
// verdict as take_lower_connection does; the properties come from the rules:
// - with a list, the lower machine is always at a listed address, and a
//   stranger never becomes it nor restarts anything;
// - a connected lower machine is replaced only from its own address;
// - without a list, every connection is taken, as the machine always did;
// - only bytes from the current lower machine count as its error report.
// Input: byte 0 the allow-list (a bit per address), then one event a byte.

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
    std::vector<std::string> allowed;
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

    std::vector<Connection> connections;
    int current = -1;        // index of the lower machine, -1 before the first
    bool current_alive = false;
    for (size_t i = 1; i < size; ++i) {
        const uint8_t event = data[i];
        switch (event % 4) {
        case 0:
        case 1: {   // a connection from one of the addresses
            const std::string address = canonical_address(addresses[(event >> 2) % address_count]);
            LowerCurrent c;
            c.present = current >= 0;
            c.alive = c.present && current_alive;
            c.address = c.present ? connections[size_t(current)].address : "";
            const LowerVerdict v = admit_lower(allowed, address, c);
            // The rules, written independently of the module.
            bool expected;
            if (allowed.empty())
                expected = true;
            else if (!listed(address))
                expected = false;
            else
                expected = !c.alive || address == c.address;
            FUZZ_CHECK(v.accepted() == expected, "a connection admitted against the rules");
            FUZZ_CHECK(v.accepted() == v.line.empty(), "a refusal without its line, or a line without one");
            FUZZ_CHECK(v.line.empty() || v.line.rfind("*** ", 0) == 0, "a refusal line not marked ***");
            if (v.accepted()) {
                FUZZ_CHECK(v.kind == (c.alive ? LowerVerdict::replace : LowerVerdict::take), "take and replace mixed");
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
        }
        if (current >= 0 && !allowed.empty())
            FUZZ_CHECK(listed(connections[size_t(current)].address), "the lower machine is not at a listed address");
    }
    return 0;
}
