// A GigE Vision camera for the Aravis backend's tests: Aravis's fake camera
// on one address, with the XML of one of the machine's cameras, its MAC in
// the bootstrap registers, lines of a known pattern and line trigger pulses
// at a set rate. Run inside a private network namespace only.
//
//   arv_peer --address 127.0.0.2 --xml spectral_camera.xml --mac 70:f8:e7:b0:07:c4
//            --width 1024 --height 224 --format Mono12 [--rate 200] [--pulses-per-frame 1]
//   arv_peer --force-ip-responder 255.255.255.255
//
// Commands on standard input, one per line, each answered on standard output:
//   get NAME               -> "value NAME TEXT" (from the peer's own registers)
//   get NAME SELECTOR I    -> the same with SELECTOR set to I first
//   rate PULSES_PER_SECOND -> "rate R"
//   height ROWS            -> "height H" (the frames the camera sends from now on)
//   counts                 -> "counts fills F pulses P"
//   quit
// Each filled line k carries sample (row, column) = (row * 3 + column + k) & 0xfff
// (16-bit words), or byte i = (i + k) & 0xff for other formats.
// Test packets, which Aravis's fake camera lacks, are fired as a camera
// does: one datagram of the packet size (IP and UDP headers counted) to the
// stream's destination, not fragmented when the controller asks so: a size
// the interface's MTU cannot carry is then not sent at all.

#include <arv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ---- a view of the peer's own registers through its own XML ---------------

struct PeerView {
    ArvDevice parent;
    ArvFakeCamera* camera;
    ArvGc* genicam;
    std::string* xml;
};

struct PeerViewClass {
    ArvDeviceClass parent_class;
};

G_DEFINE_TYPE(PeerView, peer_view, ARV_TYPE_DEVICE)

static const char* view_xml(ArvDevice* device, size_t* size)
{
    auto* self = reinterpret_cast<PeerView*>(device);
    *size = self->xml->size();
    return self->xml->data();
}

static ArvGc* view_genicam(ArvDevice* device) { return reinterpret_cast<PeerView*>(device)->genicam; }

static gboolean view_read(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError**)
{
    return arv_fake_camera_read_memory(reinterpret_cast<PeerView*>(device)->camera, guint32(address), size, buffer);
}

static gboolean view_write(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError**)
{
    return arv_fake_camera_write_memory(reinterpret_cast<PeerView*>(device)->camera, guint32(address), size, buffer);
}

static gboolean view_read_register(ArvDevice* device, guint64 address, guint32* value, GError**)
{
    return arv_fake_camera_read_register(reinterpret_cast<PeerView*>(device)->camera, guint32(address), value);
}

static gboolean view_write_register(ArvDevice* device, guint64 address, guint32 value, GError**)
{
    return arv_fake_camera_write_register(reinterpret_cast<PeerView*>(device)->camera, guint32(address), value);
}

static void peer_view_init(PeerView*) {}

static void peer_view_class_init(PeerViewClass* klass)
{
    ArvDeviceClass* device = ARV_DEVICE_CLASS(klass);
    device->get_genicam_xml = view_xml;
    device->get_genicam = view_genicam;
    device->read_memory = view_read;
    device->write_memory = view_write;
    device->read_register = view_read_register;
    device->write_register = view_write_register;
}

static PeerView* peer_view_new(ArvFakeCamera* camera, std::string* xml)
{
    auto* self = static_cast<PeerView*>(g_object_new(peer_view_get_type(), nullptr));
    self->camera = camera;
    self->xml = xml;
    self->genicam = arv_gc_new(ARV_DEVICE(self), xml->data(), xml->size());
    // Always read the registers, never a cached value.
    arv_gc_set_register_cache_policy(self->genicam, ARV_REGISTER_CACHE_POLICY_DISABLE);
    return self;
}

static std::string feature_text(ArvDevice* device, const std::string& name)
{
    ArvGcNode* node = arv_device_get_feature(device, name.c_str());
    if (!node)
        return "<missing>";
    GError* error = nullptr;
    std::ostringstream out;
    if (ARV_IS_GC_ENUMERATION(node)) {
        const char* v = arv_device_get_string_feature_value(device, name.c_str(), &error);
        out << (v ? v : "");
    } else if (ARV_IS_GC_COMMAND(node)) {
        // A command leaves its value in the register: the peer does not clear it.
        out << arv_device_get_integer_feature_value(device, (name + "Register").c_str(), &error);
    } else if (ARV_IS_GC_BOOLEAN(node)) {
        out << (arv_device_get_boolean_feature_value(device, name.c_str(), &error) ? "true" : "false");
    } else if (ARV_IS_GC_FLOAT(node)) {
        out.precision(17);
        out << arv_device_get_float_feature_value(device, name.c_str(), &error);
    } else {
        out << arv_device_get_integer_feature_value(device, name.c_str(), &error);
    }
    if (error) {
        std::string message = std::string("<error ") + error->message + ">";
        g_error_free(error);
        return message;
    }
    return out.str();
}

// ---- lines and pulses -------------------------------------------------------

namespace {

std::atomic<uint64_t> fills{0};
std::atomic<uint64_t> pulses{0};
std::atomic<double> pulse_rate{0};
int line_width = 1024;
std::atomic<int> rate_epoch{0};
std::atomic<int> loop_epoch{0};

void fill_line(ArvBuffer* buffer, void* camera, guint32, guint32, ArvPixelFormat format)
{
    size_t allocated = 0;
    auto* data = static_cast<uint8_t*>(const_cast<void*>(arv_buffer_get_data(buffer, &allocated)));
    // The buffer's own size is what was received so far: nothing yet.
    const size_t size = arv_fake_camera_get_payload(static_cast<ArvFakeCamera*>(camera));
    const uint64_t k = fills.fetch_add(1);
    const int width = line_width;
    if (ARV_PIXEL_FORMAT_BIT_PER_PIXEL(format) == 16) {
        auto* words = reinterpret_cast<uint16_t*>(data);
        const size_t n = size / 2;
        for (size_t i = 0; i < n; ++i) {
            const size_t row = i / size_t(width), column = i % size_t(width);
            words[i] = uint16_t((row * 3 + column + k) & 0xfff);
        }
    } else {
        for (size_t i = 0; i < size; ++i)
            data[i] = uint8_t((i + k) & 0xff);
    }
}

constexpr guint32 trigger_software_register = 0x30c;

// Stream channel 0: host port, packet size with its fire-test (bit 31) and
// do-not-fragment (bit 30) flags, destination address.
constexpr guint32 stream_port_register = 0x0d00;
constexpr guint32 packet_size_register = 0x0d04;
constexpr guint32 stream_destination_register = 0x0d18;
constexpr guint32 fire_test_packet = 0x80000000u;
constexpr guint32 do_not_fragment = 0x40000000u;
constexpr int ip_udp_header_bytes = 28;

void test_packet_loop(ArvFakeCamera* camera, const std::string& address, std::atomic<bool>& running)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (s < 0 || inet_pton(AF_INET, address.c_str(), &from.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        std::printf("no socket for test packets\n");
        return;
    }
    std::vector<char> packet(65536, 0);
    while (running.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        guint32 scps = 0;
        if (!arv_fake_camera_read_register(camera, packet_size_register, &scps) || !(scps & fire_test_packet))
            continue;
        arv_fake_camera_write_register(camera, packet_size_register, scps & ~fire_test_packet);
        guint32 port = 0, destination = 0;
        arv_fake_camera_read_register(camera, stream_port_register, &port);
        arv_fake_camera_read_register(camera, stream_destination_register, &destination);
        const int size = int(scps & 0xffff) - ip_udp_header_bytes;
        if (size <= 0 || destination == 0 || (port & 0xffff) == 0)
            continue;
        const int discover = (scps & do_not_fragment) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        ::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port & 0xffff));
        to.sin_addr.s_addr = htonl(destination);
        ::sendto(s, packet.data(), size_t(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(s);
}

// The fake camera takes one frame per software trigger; a frame here is
// `per_frame` line pulses. A pulse while the last is still pending is lost,
// as on a camera triggered faster than it can read out.
void pulse_loop(ArvFakeCamera* camera, int per_frame, std::atomic<bool>& running)
{
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (running.load()) {
        loop_epoch = rate_epoch.load();
        const double rate = pulse_rate.load() / per_frame;
        if (rate <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            next = clock::now();
            continue;
        }
        next += std::chrono::nanoseconds(int64_t(1e9 / rate));
        std::this_thread::sleep_until(next);
        if (clock::now() - next > std::chrono::milliseconds(100))
            next = clock::now();   // no burst after a stall
        arv_fake_camera_write_register(camera, trigger_software_register, 1);
        pulses.fetch_add(uint64_t(per_frame));
    }
}

int force_ip_responder(const std::string& address)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(3956);
    // Shared with the fake cameras' own discovery sockets, as GLib binds them.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (s < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::printf("failed to listen on %s\n", address.c_str());
        return 1;
    }
    std::printf("ready %s\n", address.c_str());
    std::fflush(stdout);
    for (;;) {
        // Ends, as the cameras do, when its standard input does.
        pollfd fds[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents) {
            char c[256];
            if (::read(0, c, sizeof c) <= 0)
                return 0;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        uint8_t d[1500];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(s, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n <= 0)
            continue;
        std::printf("datagram");
        for (ssize_t i = 0; i < n; ++i)
            std::printf(" %02x", d[i]);
        std::printf("\n");
        std::fflush(stdout);
        // Answer the IP configuration command of the standard: status 0,
        // the answer code, no payload, the request's ID.
        if (n >= 8 && d[0] == 0x42 && d[2] == 0x00 && d[3] == 0x04 && (d[1] & 0x01)) {
            const uint8_t ack[8] = {0, 0, 0x00, 0x05, 0, 0, d[6], d[7]};
            ::sendto(s, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), from_size);
        }
    }
}

}  // namespace

// A second controller: another program that opened the camera first and
// holds it until its standard input ends.
int hold(const std::string& address)
{
    GError* error = nullptr;
    ArvDevice* device = arv_open_device(address.c_str(), &error);
    if (!device || !ARV_IS_GV_DEVICE(device) || !arv_gv_device_is_controller(ARV_GV_DEVICE(device))) {
        std::printf("failed to hold %s: %s\n", address.c_str(), error ? error->message : "not the controller");
        return 1;
    }
    // Aravis's fake camera keeps no record of its controller where a GigE
    // Vision 2 camera names it; the holder writes its own address there.
    guint32 ip = 0;
    GSocketAddress* local = arv_gv_device_get_interface_address(ARV_GV_DEVICE(device));
    if (local && G_IS_INET_SOCKET_ADDRESS(local)) {
        GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local));
        const guint8* bytes = g_inet_address_to_bytes(inet);
        ip = (guint32(bytes[0]) << 24) | (guint32(bytes[1]) << 16) | (guint32(bytes[2]) << 8) | bytes[3];
    }
    arv_device_write_register(device, 0x0a14, ip, nullptr);
    std::printf("ready %s held from 0x%08x\n", address.c_str(), ip);
    std::fflush(stdout);
    char c[256];
    while (::read(0, c, sizeof c) > 0) {
    }
    g_object_unref(device);
    return 0;
}

int main(int argc, char** argv)
{
    std::map<std::string, std::string> option;
    for (int i = 1; i + 1 < argc; i += 2)
        option[argv[i]] = argv[i + 1];
    if (option.count("--force-ip-responder"))
        return force_ip_responder(option["--force-ip-responder"]);
    if (option.count("--hold"))
        return hold(option["--hold"]);
    const std::string address = option["--address"], xml_file = option["--xml"], mac = option["--mac"];
    std::ifstream in(xml_file);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned m[6];
    if (address.empty() || xml.empty() ||
        std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6) {
        std::printf("usage: arv_peer --address A --xml FILE --mac M [--width W --height H --format F --rate R]\n");
        return 2;
    }
    const std::string serial = option.count("--serial") ? option["--serial"] : "peer-" + address;
    ArvGvFakeCamera* gv = arv_gv_fake_camera_new_full(address.c_str(), serial.c_str(), xml_file.c_str());
    if (!gv || !arv_gv_fake_camera_is_running(gv)) {
        std::printf("failed to start on %s\n", address.c_str());
        return 1;
    }
    ArvFakeCamera* camera = arv_gv_fake_camera_get_fake_camera(gv);
    // Bootstrap registers: MAC high 16 bits, then low 32.
    arv_fake_camera_write_register(camera, 0x0008, (m[0] << 8) | m[1]);
    arv_fake_camera_write_register(camera, 0x000c, (m[2] << 24) | (m[3] << 16) | (m[4] << 8) | m[5]);
    PeerView* view = peer_view_new(camera, &xml);
    ArvDevice* device = ARV_DEVICE(view);
    const int width = option.count("--width") ? std::atoi(option["--width"].c_str()) : 1024;
    line_width = width;
    const int height = option.count("--height") ? std::atoi(option["--height"].c_str()) : 224;
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_WIDTH, guint32(width));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, guint32(height));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_SENSOR_WIDTH, guint32(width));
    arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_SENSOR_HEIGHT, guint32(height));
    GError* error = nullptr;
    arv_device_set_string_feature_value(device, "PixelFormat",
                                        option.count("--format") ? option["--format"].c_str() : "Mono12", &error);
    if (error) {
        std::printf("failed to set the pixel format: %s\n", error->message);
        return 1;
    }
    arv_fake_camera_set_fill_pattern(camera, fill_line, camera);
    // In trigger mode the fake looks for a pending trigger once per period of
    // this frequency: often enough that the pulses set the pace.
    arv_fake_camera_set_trigger_frequency(camera, 20000.0);
    pulse_rate = option.count("--rate") ? std::atof(option["--rate"].c_str()) : 0.0;
    const int per_frame = option.count("--pulses-per-frame") ? std::max(1, std::atoi(option["--pulses-per-frame"].c_str())) : 1;
    std::atomic<bool> running{true};
    std::thread pulser(pulse_loop, camera, per_frame, std::ref(running));
    std::thread tester(test_packet_loop, camera, address, std::ref(running));

    std::printf("ready %s\n", address.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "get") {
            std::string name, selector;
            long index = 0;
            words >> name >> selector >> index;
            if (!selector.empty())
                arv_device_set_integer_feature_value(device, selector.c_str(), index, nullptr);
            std::printf("value %s %s\n", name.c_str(), feature_text(device, name).c_str());
        } else if (command == "rate") {
            double r = 0;
            words >> r;
            pulse_rate = r;
            // Once the pulses stop, none is left pending either.
            const int epoch = ++rate_epoch;
            while (loop_epoch.load() != epoch)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (r <= 0)
                arv_fake_camera_write_register(camera, trigger_software_register, 0);
            std::printf("rate %g\n", r);
        } else if (command == "height") {
            int h = 0;
            words >> h;
            arv_fake_camera_write_register(camera, ARV_FAKE_CAMERA_REGISTER_HEIGHT, guint32(h));
            std::printf("height %d\n", h);
        } else if (command == "counts") {
            std::printf("counts fills %llu pulses %llu\n", (unsigned long long)fills.load(),
                        (unsigned long long)pulses.load());
        } else if (command == "quit") {
            break;
        }
        std::fflush(stdout);
    }
    running = false;
    pulser.join();
    tester.join();
    g_object_unref(view);
    g_object_unref(gv);
    return 0;
}
