#include "PvAravis.h"

#include <algorithm>
#include <cmath>

namespace pvarv {

StreamTiming stream_timing(double frames_per_second, uint64_t payload)
{
    if (!(frames_per_second > 0))
        frames_per_second = nominal_frames_per_second;
    const uint64_t by_memory = payload > 0 ? queue_bytes / payload : queued_buffer_maximum;
    const uint64_t by_rate = uint64_t(std::ceil(frames_per_second * queue_seconds));
    StreamTiming t;
    t.buffers = uint32_t(std::clamp<uint64_t>(std::min(by_rate, by_memory), min_buffers, queued_buffer_maximum));
    t.frame_retention_us = uint32_t(std::lround(double(payload) / link_bytes_per_second * 1e6)) + resend_wait_us;
    t.packet_timeout_us = packet_timeout_us;
    return t;
}

std::string stream_path_line(bool net_raw, uint64_t rmem_max, uint64_t payload)
{
    if (net_raw)
        return ">>> aravis: the cameras stream in through the packet socket (CAP_NET_RAW) >>>";
    std::string line = "*** aravis: no CAP_NET_RAW: the cameras stream in through UDP sockets, slower than the "
                       "packet socket, each with a receive buffer of at most net.core.rmem_max = " +
                       std::to_string(rmem_max) + " bytes";
    if (rmem_max < payload)
        line += ", less than a frame (" + std::to_string(payload) + " bytes)";
    return line + "; give the program CAP_NET_RAW (the package's unit does) or set net.core.rmem_max to at least " +
           std::to_string(std::max<uint64_t>(payload, 67108864)) + " ***";
}

std::string stream_counts_line(const std::string& camera, uint64_t missing, uint64_t resent, uint64_t underruns)
{
    return "*** aravis: stream of " + camera + ": " + std::to_string(missing) + " packet(s) missing, " +
           std::to_string(resent) + " resent, " + std::to_string(underruns) + " frame(s) without a free buffer ***";
}

uint32_t packet_size_within(uint32_t tested, uint32_t mtu, uint32_t increment)
{
    if (mtu == 0 || tested <= mtu)
        return tested;
    return increment > 0 ? mtu - mtu % increment : mtu;
}

std::string packet_size_line(const std::string& camera, uint32_t size, uint32_t mtu)
{
    const std::string interface = mtu > 0 ? " (interface MTU " + std::to_string(mtu) + ")" : std::string();
    if (size > standard_mtu)
        return ">>> aravis: " + camera + " streams in packets of " + std::to_string(size) + " bytes" + interface +
               " >>>";
    // About 8 KiB of frame a packet with jumbo frames, against 1.4 KiB.
    return "*** aravis: the path to " + camera + " carries no jumbo frames" + interface + ": packets of " +
           std::to_string(size) + " bytes, about " + std::to_string(std::max<uint32_t>(1, 9000 / std::max<uint32_t>(size, 1))) +
           " times as many as at MTU 9000, and a camera at full rate may lose frames; set the MTU of the camera's "
           "interface (and of any switch between) to 9000 ***";
}

std::string held_line(const std::string& camera, uint32_t ip, uint32_t port)
{
    std::string who = "another program";
    if (ip != 0)
        who += " at " + std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
               std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff) +
               (port != 0 ? ":" + std::to_string(port & 0xffff) : std::string());
    return "*** aravis: " + camera + " is held by " + who + " (it has control of the camera); close it first ***";
}

}  // namespace pvarv
