#include "endpoints_file.h"

#include "console.h"
#include "links/lower_admission.h"
#include "settings/atomic_file.h"
#include "settings/settings_format.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

const char* const endpoints_path = "./endpoints";

namespace {

constexpr size_t endpoints_max_bytes = 65536;

std::string trimmed(const std::string& s)
{
    const char* blanks = " \t\r";
    const size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

bool is_ipv4(const std::string& v)
{
    const std::string c = canonical_address(v);
    return !c.empty() && c.find(':') == std::string::npos;
}

bool is_mac(const std::string& v)
{
    if (v.size() != 17)
        return false;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (i % 3 == 2 ? c != ':' : !hex)
            return false;
    }
    return true;
}

// A host name or address: letters, digits, '.', '-', ':' only.
bool is_host(const std::string& v)
{
    if (v.empty() || v.size() > 253)
        return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '-' || c == ':'))
            return false;
    return true;
}

bool parse_port(const std::string& v, uint16_t& port)
{
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long n = std::strtol(v.c_str(), nullptr, 10);
    if (n < 1 || n > 65535)
        return false;
    port = uint16_t(n);
    return true;
}

// Addresses separated by commas or blanks; every one must be an address.
bool parse_addresses(const std::string& v, std::vector<std::string>& out, std::string& why)
{
    out.clear();
    std::string piece;
    auto take = [&]() {
        if (piece.empty())
            return true;
        const std::string c = canonical_address(piece);
        if (c.empty()) {
            why = "\"" + piece + "\" is no IP address";
            return false;
        }
        out.push_back(c);
        piece.clear();
        return true;
    };
    for (char ch : v) {
        if (ch == ',' || ch == ' ' || ch == '\t') {
            if (!take())
                return false;
        } else {
            piece += ch;
        }
    }
    return take();
}

using Setter = std::function<bool(const std::string& value, PlantEndpoints& e, std::string& why)>;

Setter text_of(std::string PlantEndpoints::*field, bool (*ok)(const std::string&), const char* what)
{
    return [=](const std::string& v, PlantEndpoints& e, std::string& why) {
        if (!ok(v)) {
            why = std::string("\"") + v + "\" is no " + what;
            return false;
        }
        e.*field = v;
        return true;
    };
}

Setter camera_part(PlantEndpoints::CameraAddress PlantEndpoints::*camera,
                   std::string PlantEndpoints::CameraAddress::*part, bool (*ok)(const std::string&), const char* what)
{
    return [=](const std::string& v, PlantEndpoints& e, std::string& why) {
        if (!ok(v)) {
            why = std::string("\"") + v + "\" is no " + what;
            return false;
        }
        (e.*camera).*part = v;
        return true;
    };
}

Setter port_of(uint16_t PlantEndpoints::*field)
{
    return [=](const std::string& v, PlantEndpoints& e, std::string& why) {
        uint16_t port = 0;
        if (!parse_port(v, port)) {
            why = "\"" + v + "\" is no port (1 to 65535)";
            return false;
        }
        e.*field = port;
        return true;
    };
}

bool is_device_path(const std::string& v)
{
    return v.size() > 1 && v[0] == '/' && v.find_first_of(" \t") == std::string::npos;
}

const std::map<std::string, Setter>& setters()
{
    using E = PlantEndpoints;
    using C = PlantEndpoints::CameraAddress;
    static const std::map<std::string, Setter> table = {
        {"serial_device", text_of(&E::serial_device, is_device_path, "device path")},
        {"spectral_camera_mac", camera_part(&E::spectral_camera_address, &C::mac, is_mac, "MAC address")},
        {"spectral_camera_ip", camera_part(&E::spectral_camera_address, &C::ip, is_ipv4, "IPv4 address")},
        {"spectral_camera_mask", camera_part(&E::spectral_camera_address, &C::mask, is_ipv4, "IPv4 mask")},
        {"spectral_camera_gateway", camera_part(&E::spectral_camera_address, &C::gateway, is_ipv4, "IPv4 address")},
        {"rgb_camera_mac", camera_part(&E::rgb_camera_address, &C::mac, is_mac, "MAC address")},
        {"rgb_camera_ip", camera_part(&E::rgb_camera_address, &C::ip, is_ipv4, "IPv4 address")},
        {"rgb_camera_mask", camera_part(&E::rgb_camera_address, &C::mask, is_ipv4, "IPv4 mask")},
        {"rgb_camera_gateway", camera_part(&E::rgb_camera_address, &C::gateway, is_ipv4, "IPv4 address")},
        {"monitor_host", text_of(&E::monitor_host, is_host, "host")},
        {"monitor_fallback_host", text_of(&E::monitor_fallback_host, is_host, "host")},
        {"monitor_port", port_of(&E::monitor_port)},
        {"lower_port", port_of(&E::lower_port)},
        {"lower_machine_addresses",
         [](const std::string& v, PlantEndpoints& e, std::string& why) {
             std::vector<std::string> list;
             if (!parse_addresses(v, list, why))
                 return false;
             e.lower_machine_addresses = list;
             return true;
         }},
    };
    return table;
}

}  // namespace

std::vector<std::string> apply_endpoint_text(const std::string& text, PlantEndpoints& endpoints,
                                             const std::string& source)
{
    std::vector<std::string> complaints;
    std::map<std::string, size_t> seen;
    const std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = trimmed(lines[i]);
        const std::string where = source + " line " + std::to_string(i + 1) + ": ";
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            complaints.push_back(where + "no \"key = value\"; ignored");
            continue;
        }
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value = trimmed(line.substr(eq + 1));
        const auto setter = setters().find(key);
        if (setter == setters().end()) {
            complaints.push_back(where + "unknown key \"" + key + "\"; ignored");
            continue;
        }
        if (const auto earlier = seen.find(key); earlier != seen.end()) {
            complaints.push_back(where + key + " was set on line " + std::to_string(earlier->second) +
                                 " already; this line is ignored");
            continue;
        }
        seen[key] = i + 1;
        // A setter changes nothing when it refuses, and every key is set
        // once at most, so a refused key keeps its built-in value.
        std::string why;
        if (!setter->second(value, endpoints, why))
            complaints.push_back(where + why + "; " + key + " keeps its built-in value");
    }
    return complaints;
}

int load_endpoints_file(const std::string& path, PlantEndpoints& endpoints)
{
    // Another user's link would let that user choose the lower machine.
    if (const std::string why = untrusted_link_on(path); !why.empty()) {
        console_line("*** " + why + "; every endpoint keeps its built-in value ***");
        return 1;
    }
    std::string text;
    bool truncated = false;
    const FileResult r = read_file_head(path, text, endpoints_max_bytes, &truncated);
    if (!r.ok) {
        if (r.error_number == ENOENT)
            return 0;
        console_line("*** cannot read " + path + " (" + r.error + "); every endpoint keeps its built-in value ***");
        return 1;
    }
    std::vector<std::string> complaints = apply_endpoint_text(text, endpoints, path);
    if (truncated)
        complaints.push_back(path + " is longer than " + std::to_string(endpoints_max_bytes) +
                             " bytes; only its start is read");
    for (const std::string& c : complaints)
        console_line("*** " + c + " ***");
    return int(complaints.size());
}
