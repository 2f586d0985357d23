#include "settings/endpoints_file.h"

#include "threads/console.h"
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
const std::string lower_list_key = "lower_machine_addresses";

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
// Host names and networks are not taken: a name would make who may fire the
// valves depend on the name service, and the lower machine is one host.
bool parse_addresses(const std::string& v, std::vector<std::string>& out, std::string& why)
{
    out.clear();
    if (v.empty()) {
        why = "no address given";
        return false;
    }
    std::string piece;
    auto take = [&]() {
        if (piece.empty())
            return true;
        const std::string c = canonical_address(piece);
        if (c.empty()) {
            why = "\"" + piece + "\" is no IP address (names and networks are not taken)";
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
        {lower_list_key,
         [](const std::string& v, PlantEndpoints& e, std::string& why) {
             std::vector<std::string> list;
             if (!parse_addresses(v, list, why)) {
                 e.lower_machine_addresses.clear();
                 e.lower_machine_addresses_fault = why;
                 return false;
             }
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
            complaints.push_back(where + why + "; " + key +
                                 (key == lower_list_key ? " cannot be read: every lower-machine connection is refused"
                                                        : " keeps its built-in value"));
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
        // The file may hold the lower machine's addresses: who may connect
        // is not guessed.
        endpoints.lower_machine_addresses.clear();
        endpoints.lower_machine_addresses_fault = "cannot read " + path + " (" + r.error + ")";
        console_line("*** cannot read " + path + " (" + r.error +
                     "); every endpoint keeps its built-in value and every lower-machine connection is refused ***");
        return 1;
    }
    // A line cut at the limit is not read at all: a list cut short would
    // let in less, or other, than was written.
    if (truncated)
        text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::vector<std::string> complaints = apply_endpoint_text(text, endpoints, path);
    if (truncated) {
        std::string line = path + " is longer than " + std::to_string(endpoints_max_bytes) +
                           " bytes; only its start is read";
        if (endpoints.lower_machine_addresses.empty() && endpoints.lower_machine_addresses_fault.empty()) {
            endpoints.lower_machine_addresses_fault = line;
            line += ", and every lower-machine connection is refused: its addresses may be in the rest";
        }
        complaints.push_back(line);
    }
    for (const std::string& c : complaints)
        console_line("*** " + c + " ***");
    return int(complaints.size());
}
