#pragma once
// What the Aravis backend of the camera library adds to the common
// interface: its fixed choices and the IP configuration datagram, so tests
// can check them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvarv {

// Aravis has no bound of its own on the buffers a stream holds.
constexpr uint32_t queued_buffer_maximum = 64;

// GigE Vision control port and the IP configuration command and answer
// (Aravis's protocol header calls them BYE_CMD and BYE_ACK).
constexpr uint16_t gvcp_port = 3956;
constexpr uint16_t force_ip_cmd = 0x0004;
constexpr uint16_t force_ip_ack = 0x0005;
// How long SetIPConfiguration waits for the device's answer.
constexpr int force_ip_answer_ms = 1000;

// "70:f8:e7:b0:07:c4" in either case; nullopt for anything else.
std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text);
bool same_mac(const std::string& a, const std::string& b);

// The command datagram: 8 bytes of header, 56 of payload. Nullopt when the
// MAC or an address does not parse.
std::optional<std::vector<uint8_t>> force_ip_datagram(const std::string& mac, const std::string& ip,
                                                      const std::string& mask, const std::string& gateway,
                                                      uint16_t request_id);

}  // namespace pvarv
