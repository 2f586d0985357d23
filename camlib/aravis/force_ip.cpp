/*
 * Gives a camera a new IP configuration by its MAC address, over plain UDP sockets and without
 * Aravis. force_ip_datagram checks the text arguments and lays out the command; force_ip sends it
 * on the IPv4 interfaces that are up and waits for an acknowledgement with the same request ID.
 * Arguments that do not parse are refused before a socket is opened.
 */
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

// The command goes where discovery goes: the broadcast address of every
// IPv4 interface that is up, or the interface's own address where it has
// none (loopback). One socket on every address, so an answer comes in
// whether the device sends it to us or, from its new address, as a
// broadcast. The first matching answer counts.
PvResult::Code force_ip(const std::string& mac, const std::string& ip, const std::string& mask,
                        const std::string& gateway)
{
    const uint16_t request_id = next_request_id();
    const auto datagram = pvarv::force_ip_datagram(mac, ip, mask, gateway, request_id);
    if (!datagram)
        return PvResult::INVALID_PARAMETER;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return PvResult::GENERIC_ERROR;
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // The port stays 0, so the system picks a free one, and answers come back to it.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ifaddrs* list = nullptr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || getifaddrs(&list) != 0) {
        ::close(s);
        return PvResult::GENERIC_ERROR;
    }
    int sent = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(pvarv::gvcp_port);
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
            to.sin_addr = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
        else
            to.sin_addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        // An interface that cannot send is passed over; one successful send is enough to wait for
        // an answer.
        if (::sendto(s, datagram->data(), datagram->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            ++sent;
    }
    freeifaddrs(list);
    // TIMEOUT also means still waiting and keeps the loop below running. If nothing was sent, the
    // error skips the wait.
    PvResult::Code code = sent > 0 ? PvResult::TIMEOUT : PvResult::GENERIC_ERROR;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pvarv::force_ip_answer_ms);
    while (code == PvResult::TIMEOUT) {
        // Worked out afresh from the fixed deadline, so stray datagrams or an interrupted poll do
        // not lengthen the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        uint8_t answer[64];
        const ssize_t n = ::recv(s, answer, sizeof answer, 0);
        // status, answer, length, acknowledge ID
        if (n < 8 || ((answer[2] << 8) | answer[3]) != pvarv::force_ip_ack || ((answer[6] << 8) | answer[7]) != request_id)
            continue;
        // A matching answer ends the loop either way: a status other than zero is the device's
        // refusal.
        code = ((answer[0] << 8) | answer[1]) == 0 ? PvResult::OK : PvResult::GENERIC_ERROR;
    }
    ::close(s);
    return code;
}

}  // namespace pvarvi
