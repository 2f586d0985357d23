#pragma once
// Who may be the lower machine. The port is open to every address, so a
// stranger could otherwise take the valve maps or restart a run with one
// byte. With an allow-list, a connection from another address is refused;
// an allow-list that was set but could not be read refuses everyone. Among
// the allowed (everyone without a list) the newest connection replaces the
// current lower machine, as a controller that rebooted connects anew, but
// only as often as the limit allows: a stream of connects must not keep the
// real one off the link.

#include <cstdint>
#include <string>
#include <vector>

// The address in one written form: IPv4 dotted, IPv6 as inet_ntop writes it,
// an IPv4-mapped IPv6 address as its IPv4 form. Empty when it is no address.
std::string canonical_address(const std::string& text);

struct LowerCurrent {
    bool present = false;    // a lower machine has been taken
    bool alive = false;      // and it is still connected and taking bytes (said, not judged)
    std::string address;     // canonical
};

struct LowerAllowList {
    std::vector<std::string> addresses;   // canonical; empty: no list
    std::string fault;                    // set but unreadable: why; refuses everyone
};

struct LowerVerdict {
    enum Kind { take, replace, refuse_address, refuse_list, refuse_rate };
    Kind kind = take;

    bool accepted() const { return kind == take || kind == replace; }
};

// `replacement_allowed`: the rate limit has room for one more replacement.
LowerVerdict admit_lower(const LowerAllowList& list, const std::string& address, const LowerCurrent& current,
                         bool replacement_allowed);

// Replacements of a live lower machine: a burst of `burst`, then one every
// `refill_ms`. A controller that reboots once, or twice in a row, is never
// held back; a flood gets one replacement per refill.
class ReplacementLimit {
public:
    explicit ReplacementLimit(int burst = 3, int64_t refill_ms = 2000) : burst_(burst), refill_ms_(refill_ms) {}
    bool room(int64_t now_ms);
    void spend(int64_t now_ms);
    std::string describe() const;   // for the refusal line

private:
    void refill(int64_t now_ms);
    int burst_;
    int64_t refill_ms_;
    int tokens_ = -1;     // -1: not started, full
    int64_t since_ms_ = 0;
};

// Refused connections said in few lines: the first of a flood at once, the
// rest counted and summed up in one line once `quiet_ms` pass without one
// (or every `longest_ms` while the flood goes on).
class RefusalTally {
public:
    explicit RefusalTally(int64_t quiet_ms = 2000, int64_t longest_ms = 30000)
        : quiet_ms_(quiet_ms), longest_ms_(longest_ms) {}
    // The line to print now, or empty when it is only counted.
    std::string refused(int64_t now_ms, LowerVerdict::Kind why, const std::string& address,
                        const std::string& detail);
    // The summary line when one is due, else empty.
    std::string due(int64_t now_ms);
    uint64_t total() const { return total_; }

private:
    std::string summary(int64_t now_ms);
    int64_t quiet_ms_, longest_ms_;
    bool open_ = false;
    int64_t first_ms_ = 0, last_ms_ = 0;
    uint64_t counted_ = 0;           // after the first line of this flood
    uint64_t by_kind_[5] = {};
    uint64_t total_ = 0;
};

// The console line of one refusal.
std::string refusal_line(LowerVerdict::Kind why, const std::string& address, const std::string& detail);
