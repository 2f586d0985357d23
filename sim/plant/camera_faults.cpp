#include "camera_faults.h"

#include <PvSim.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

struct Camera {
    const char* name;   // in the fault's name
    const char* mac;
    const char* called; // in what the operator sees
    const char* buffer; // what one buffer holds
    const char* label;  // the camera in the panel's label
};

const Camera cameras[] = {
    {"rgb", pvsim::rgb_mac, "the RGB camera", "frame", "彩色相机"},
    {"spectral", pvsim::spectral_mac, "the spectral camera", "line", "光谱相机"},
};

// A whole number from `least`, or nullopt.
std::optional<uint64_t> whole(const std::string& text, uint64_t least, uint64_t most)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < least || n > most)
        return std::nullopt;
    return n;
}

// A count added to what is left of it; `always` stays.
void add(int& count, uint64_t n)
{
    if (count == pvsim::always)
        return;
    count = int(std::min<uint64_t>(uint64_t(count) + n, INT_MAX));
}

struct Knob {
    const char* suffix;
    const char* argument;   // empty: none
    uint64_t least;         // of the argument
    uint64_t most;
    // With "%c" for the camera, "%b" for its buffer and "%l" for the
    // camera in the label.
    const char* shows;
    void (*change)(pvsim::Faults&, uint64_t);
};

const Knob knobs[] = {
    {"miss", "N", 1, INT_MAX,
     "%c does not count the next N encoder pulses, with no gap in its block IDs: its later %bs lie N pulses "
     "further on; the console says once that %c missed N trigger pulses, and the label shows "
     "%l漏触发：检查相机的编码器输入 (yellow) for 10 s",
     [](pvsim::Faults& f, uint64_t n) { add(f.missed_pulses_next, n); }},
    {"miss-every", "N", 0, INT_MAX,
     "from now on %c misses one encoder pulse in N (a trigger rate a little low; 0 ends it): its %bs slip "
     "a pulse further each time, said on the console and the label %l漏触发：检查相机的编码器输入",
     [](pvsim::Faults& f, uint64_t n) { f.missed_pulse_every = int(n); }},
    {"double", "N", 1, INT_MAX,
     "%c counts the next N encoder pulses twice: its later %bs lie N pulses back, said on the console",
     [](pvsim::Faults& f, uint64_t n) { add(f.doubled_pulses_next, n); }},
    {"double-every", "N", 0, INT_MAX,
     "from now on %c counts one encoder pulse in N twice (a trigger rate a little high; 0 ends it)",
     [](pvsim::Faults& f, uint64_t n) { f.doubled_pulse_every = int(n); }},
    {"duplicate", "", 0, 0,
     "%c's next %b comes twice with the same block ID: the second is dropped, nothing else changes",
     [](pvsim::Faults& f, uint64_t) { add(f.duplicate_next, 1); }},
    {"swap", "", 0, 0,
     "%c's next two %bs come in swapped order: each is put at its place, nothing else changes",
     [](pvsim::Faults& f, uint64_t) { add(f.swap_next, 1); }},
    {"transport-loss", "N", 1, INT_MAX,
     "%c's next N %bs never arrive and their block IDs are skipped: the %bs are missing as lost ones are; "
     "places without a frame get zero maps told as %c's (label 未分类:%l丢帧), and should no map come "
     "for a second it says \"*** no valve map for a second: %c sends no frames ***\" (both cameras out: "
     "neither camera, label 两台相机无图像)",
     [](pvsim::Faults& f, uint64_t n) { add(f.transport_lost_next, n); }},
    {"restart", "ID", 1, uint64_t(INT64_MAX),
     "%c's block count jumps to ID at once, as a camera that rebooted starts again at 1: taken as a restart, "
     "its %bs placed by time, said once on the console",
     [](pvsim::Faults& f, uint64_t id) { f.restart_block_id = id; }},
};

std::string filled_in(const char* pattern, const Camera& camera)
{
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 'c') {
            out += camera.called;
            ++p;
        } else if (p[0] == '%' && p[1] == 'b') {
            out += camera.buffer;
            ++p;
        } else if (p[0] == '%' && p[1] == 'l') {
            out += camera.label;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

bool change_plan(const char* mac, const std::function<void(pvsim::Faults&)>& change, std::string* error)
{
    if (pvsim::update_faults(mac, change))
        return true;
    *error = std::string("no camera ") + mac + " on the simulated network";
    return false;
}

PlantFault entry(const Camera& camera, const Knob& knob)
{
    PlantFault f;
    f.name = std::string(camera.name) + "-" + knob.suffix;
    f.argument = knob.argument;
    f.shows = filled_in(knob.shows, camera);
    const uint64_t least = knob.least, most = knob.most;
    if (*knob.argument) {
        f.check = [least, most](const std::string& argument) {
            return whole(argument, least, most)
                       ? std::string()
                       : "takes a whole number from " + std::to_string(least) + ", not \"" + argument + "\"";
        };
    }
    const char* mac = camera.mac;
    auto change = knob.change;
    f.act = [mac, change, least, most](const std::string& argument, FaultContext&, std::string* error) {
        const uint64_t n = argument.empty() ? 0 : whole(argument, least, most).value_or(0);
        return change_plan(mac, [&](pvsim::Faults& faults) { change(faults, n); }, error);
    };
    return f;
}

}  // namespace

std::vector<PlantFault> camera_faults()
{
    std::vector<PlantFault> table;
    for (const Camera& camera : cameras)
        for (const Knob& knob : knobs)
            table.push_back(entry(camera, knob));
    PlantFault short_ids;
    short_ids.name = "short-block-ids";
    short_ids.shows =
        "both cameras number their buffers 1 to 65535 and then 1 again, as GigE Vision 1.x cameras do, from their "
        "next buffer (at 0 s: from the start); with 0:rgb-restart=65530 or 0:spectral-restart=65000 the wrap "
        "comes within seconds: a wrap is taken as one, nothing else changes";
    short_ids.act = [](const std::string&, FaultContext&, std::string* error) {
        for (const Camera& camera : cameras)
            if (!change_plan(camera.mac, [](pvsim::Faults& f) { f.short_block_ids = true; }, error))
                return false;
        return true;
    };
    table.push_back(short_ids);
    return table;
}
