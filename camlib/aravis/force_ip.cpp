#include "PvAravis.h"
#include "arv_backend.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace pvarv {

std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text)
{
    std::array<uint8_t, 6> mac{};
    if (text.size() != 17)
        return std::nullopt;
    // Pair i starts at 3 * i, with its colon just before. In "70:f8:e7:b0:07:c4", i = 1 checks the
    // colon at 2 and reads "f8" at 3 and 4: 15 * 16 + 8 = 248.
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[3 * i - 1] != ':')
            return std::nullopt;
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = char(std::tolower(static_cast<unsigned char>(text[3 * i + k])));
            if (c >= '0' && c <= '9')
                value = value * 16 + unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value = value * 16 + unsigned(c - 'a' + 10);
            else
                return std::nullopt;
        }
        mac[i] = uint8_t(value);
    }
    return mac;
}

// Compares the bytes, so letter case does not matter. Text that does not parse equals nothing, not
// even itself.
bool same_mac(const std::string& a, const std::string& b)
{
    const auto x = parse_mac(a);
    return x && x == parse_mac(b);
}

namespace {

// High byte first, as the network expects: 56 is written as 0x00 0x38.
void put16(std::vector<uint8_t>& d, size_t at, uint16_t v)
{
    d[at] = uint8_t(v >> 8);
    d[at + 1] = uint8_t(v);
}

bool put_ip(std::vector<uint8_t>& d, size_t at, const std::string& text)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    std::memcpy(&d[at], &a.s_addr, 4);   // already in network order
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> force_ip_datagram(const std::string& mac, const std::string& ip,
                                                      const std::string& mask, const std::string& gateway,
                                                      uint16_t request_id)
{
    const auto m = parse_mac(mac);
    if (!m)
        return std::nullopt;
    // Filled with zeros, so the reserved bytes need no further work. The payload offsets add up as
    // 2 + 6 + 12 = 20 for the IP, 20 + 4 + 12 = 36 for the mask and 36 + 4 + 12 = 52 for the
    // gateway, which ends at 56.
    std::vector<uint8_t> d(8 + 56, 0);
    d[0] = 0x42;          // key
    d[1] = 0x01;          // acknowledge required
    put16(d, 2, force_ip_cmd);
    put16(d, 4, 56);
    put16(d, 6, request_id);
    // Payload: reserved 2, MAC 6, reserved 12, IP, reserved 12, mask,
    // reserved 12, gateway.
    std::memcpy(&d[8 + 2], m->data(), 6);
    if (!put_ip(d, 8 + 20, ip) || !put_ip(d, 8 + 36, mask) || !put_ip(d, 8 + 52, gateway))
        return std::nullopt;
    return d;
}

}  // namespace pvarv

namespace pvarvi {

namespace {

// Zero is skipped when the counter wraps: after 0xFFFF comes 0, and the second fetch_add supplies
// the next value instead.
uint16_t next_request_id()
{
    static std::atomic<uint16_t> id{0x4000};
    uint16_t v = id.fetch_add(1);
    return v == 0 ? id.fetch_add(1) : v;
}

}  // namespace

namespace {

// One socket per IPv4 interface that is up, bound to the interface's
// address: the kernel sends a limited broadcast out of the interface the
// source address belongs to.
std::vector<int> interface_sockets()
{
    std::vector<int> sockets;
    std::set<std::string> named;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return sockets;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface with several addresses is sent to once.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            !named.insert(i->ifa_name).second)
            continue;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in at = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        at.sin_port = 0;
        if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(s);
            continue;
        }
        sockets.push_back(s);
    }
    freeifaddrs(list);
    return sockets;
}

}  // namespace

// The command goes where discovery goes: to 255.255.255.255 out of every
// interface, so a camera that still has an address of another subnet (the
// case the command is for) takes it; a subnet's own broadcast address would
// not reach it. The first matching answer counts.
PvResult::Code force_ip(const std::string& mac, const std::string& ip, const std::string& mask,
                        const std::string& gateway)
{
    const uint16_t request_id = next_request_id();
    const auto datagram = pvarv::force_ip_datagram(mac, ip, mask, gateway, request_id);
    if (!datagram)
        return PvResult::INVALID_PARAMETER;
    const std::vector<int> sockets = interface_sockets();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(pvarv::gvcp_port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    std::vector<pollfd> polled;
    for (const int s : sockets)
        if (::sendto(s, datagram->data(), datagram->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            polled.push_back(pollfd{s, POLLIN, 0});
    PvResult::Code code = polled.empty() ? PvResult::GENERIC_ERROR : PvResult::TIMEOUT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pvarv::force_ip_answer_ms);
    while (code == PvResult::TIMEOUT) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        for (pollfd& p : polled)
            p.revents = 0;
        if (::poll(polled.data(), nfds_t(polled.size()), int(left.count())) <= 0)
            continue;
        for (const pollfd& p : polled) {
            if (!(p.revents & POLLIN))
                continue;
            uint8_t answer[64];
            const ssize_t n = ::recv(p.fd, answer, sizeof answer, 0);
            // status, answer, length, acknowledge ID
            if (n < 8 || ((answer[2] << 8) | answer[3]) != pvarv::force_ip_ack ||
                ((answer[6] << 8) | answer[7]) != request_id)
                continue;
            code = ((answer[0] << 8) | answer[1]) == 0 ? PvResult::OK : PvResult::GENERIC_ERROR;
            break;
        }
    }
    for (const int s : sockets)
        ::close(s);
    return code;
}

}  // namespace pvarvi
