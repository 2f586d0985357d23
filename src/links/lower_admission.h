#pragma once
// Who may be the lower machine. The port is open to every address, so a
// stranger could otherwise take the valve maps or restart a run with one
// byte. With an allow-list, a connection from another address is refused,
// and one from an allowed address replaces the current lower machine only
// when it comes from the same address (the controller after a reboot) or the
// current one is gone. Without a list every connection is taken, as always.

#include <string>
#include <vector>

// The address in one written form: IPv4 dotted, IPv6 as inet_ntop writes it,
// an IPv4-mapped IPv6 address as its IPv4 form. Empty when it is no address.
std::string canonical_address(const std::string& text);

struct LowerCurrent {
    bool present = false;    // a lower machine has been taken
    bool alive = false;      // and it is still connected and taking bytes
    std::string address;     // canonical
};

struct LowerVerdict {
    enum Kind { take, replace, refuse_address, refuse_busy };
    Kind kind = take;
    std::string line;        // the console line of a refusal, empty otherwise

    bool accepted() const { return kind == take || kind == replace; }
};

// `allowed` holds canonical addresses; empty means no list.
LowerVerdict admit_lower(const std::vector<std::string>& allowed, const std::string& address,
                         const LowerCurrent& current);
