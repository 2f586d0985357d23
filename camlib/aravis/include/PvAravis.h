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

// Aravis has no bound of its own on the buffers a stream holds; the
// backend's is the queue stream_timing gives for the highest rate.
constexpr uint32_t queued_buffer_maximum = 1024;

// What a stream is given: a queue that holds queue_seconds of frames at the
// machine's highest frame rate (the spectral camera's line rate), at least
// min_buffers and at most queue_bytes of them; a frame kept incomplete for
// the time its packets take on a 1 Gb/s link plus a resend's wait (a few
// lines' time, well under the queue's); a resend asked for after
// packet_timeout_us of silence.
constexpr double nominal_frames_per_second = 1200;
constexpr double queue_seconds = 0.2;
constexpr uint32_t min_buffers = 16;
constexpr uint64_t queue_bytes = 256ull << 20;
constexpr double link_bytes_per_second = 100e6;
constexpr uint32_t packet_timeout_us = 10000;
constexpr uint32_t resend_wait_us = 40000;
struct StreamTiming {
    uint32_t buffers;
    uint32_t frame_retention_us;
    uint32_t packet_timeout_us;
};
StreamTiming stream_timing(double frames_per_second, uint64_t payload);

// Which way Aravis takes a stream in, as the console says it at the first
// stream: the packet socket with CAP_NET_RAW, else a UDP socket whose receive
// buffer net.core.rmem_max bounds. `payload`: the largest frame in bytes.
std::string stream_path_line(bool net_raw, uint64_t rmem_max, uint64_t payload);
// Aravis's own counts while they grow, at most once a second per stream.
std::string stream_counts_line(const std::string& camera, uint64_t missing, uint64_t resent, uint64_t underruns);

// The stream packet size the path carries: Aravis's test packets' answer,
// but never beyond the interface's MTU (a camera that fragments regardless
// of the flag would pass any size), on the packet size's increment. 0 for
// an unknown MTU or increment leaves the tested size as it is.
uint32_t packet_size_within(uint32_t tested, uint32_t mtu, uint32_t increment);
constexpr uint32_t standard_mtu = 1500;   // Ethernet without jumbo frames
// The console line for the negotiated size: said once per bring-up; a path
// that carries no jumbo frames is said as a fault, with what it costs.
std::string packet_size_line(const std::string& camera, uint32_t size, uint32_t mtu);

// GigE Vision control port and the IP configuration command and answer
// (Aravis's protocol header calls them BYE_CMD and BYE_ACK).
constexpr uint16_t gvcp_port = 3956;
constexpr uint16_t force_ip_cmd = 0x0004;
constexpr uint16_t force_ip_ack = 0x0005;
// How long SetIPConfiguration waits for the device's answer.
constexpr int force_ip_answer_ms = 1000;

// Where a GigE Vision 2 camera names its controller (the primary
// application), and the console line for a camera another program holds;
// ip 0: the camera does not say.
constexpr uint32_t primary_application_port_register = 0x0a10;
constexpr uint32_t primary_application_ip_register = 0x0a14;
std::string held_line(const std::string& camera, uint32_t ip, uint32_t port);

// Aravis buffers made over the program's buffer memory so far, in this
// process: one per buffer and start of a stream, not one per re-queue.
uint64_t wrappers_made();

// "70:f8:e7:b0:07:c4" in either case; nullopt for anything else.
std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text);
bool same_mac(const std::string& a, const std::string& b);

// The command datagram: 8 bytes of header, 56 of payload. Nullopt when the
// MAC or an address does not parse.
std::optional<std::vector<uint8_t>> force_ip_datagram(const std::string& mac, const std::string& ip,
                                                      const std::string& mask, const std::string& gateway,
                                                      uint16_t request_id);

}  // namespace pvarv
