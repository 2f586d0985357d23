// The configuration and record functions of PvSim.h.

#include "PvSim.h"

#include <algorithm>

#include "network.h"
#include "plant.h"

namespace pvsim {
namespace {

// The result may be null for an unknown camera, and the functions below test for that before using
// it.
std::shared_ptr<SimDevice> device(const std::string& mac) { return Network::get().by_mac(mac); }

// The MAC is stored in lower case and doubles as the connection ID, so one key finds the camera by
// either lookup.
DeviceSpec gige(Model model, const std::string& mac, const std::string& display_id)
{
    DeviceSpec s;
    s.model = model;
    s.transport = Transport::GigE;
    s.mac = lower_case(mac);
    s.display_id = display_id;
    s.connection_id = s.mac;
    return s;
}

}  // namespace

DeviceSpec spectral_camera() { return gige(Model::Spectral, spectral_mac, "Spectral line camera"); }
DeviceSpec rgb_camera() { return gige(Model::Rgb, rgb_mac, "RGB line camera"); }

DeviceSpec other_gige_camera(const std::string& mac, const std::string& display_id)
{
    return gige(Model::Generic, mac, display_id);
}

// Starts from a GigE spec and changes the transport. The key sits in the MAC field, so functions
// taking a MAC also accept a USB3 camera's key, while PvSystem::Find lists the camera without a
// MAC.
DeviceSpec usb3_camera(const std::string& key, const std::string& display_id)
{
    DeviceSpec s = gige(Model::Generic, key, display_id);
    s.transport = Transport::Usb3;
    return s;
}

// Cameras and plant are separate singletons, so both need resetting to get back to a known start.
void reset()
{
    Network::get().reset();
    Plant::get().reset();
}

void clear_network() { Network::get().clear(); }
int add_interface() { return Network::get().add_interface(); }
void add_device(int interface_index, const DeviceSpec& entry) { Network::get().add_device(interface_index, entry); }
bool remove_device(const std::string& mac) { return Network::get().remove_device(mac); }

// Replaces the whole set, including counters that are partly used up. To change one fault, read
// the current set with faults(), edit the copy and write it back. An unknown MAC is ignored.
void set_faults(const std::string& mac, const Faults& faults)
{
    if (auto d = device(mac))
        d->set_faults(faults);
}

// Returns a copy, so editing it has no effect on the camera. An unknown MAC gives default faults,
// which looks the same as a camera with nothing configured.
Faults faults(const std::string& mac)
{
    auto d = device(mac);
    return d ? d->faults() : Faults{};
}

bool update_faults(const std::string& mac, const std::function<void(Faults&)>& change)
{
    auto d = device(mac);
    if (!d)
        return false;
    d->update_faults(change);
    return true;
}

void set_find_failures(int count, PvResult::Code code) { Network::get().set_find_failures(count, code); }
void fail_allocations(int count, uint32_t min_size) { Network::get().fail_allocations(count, min_size); }

// Keeps the recorded order and includes failed events.
std::vector<Event> DeviceRecord::of(EventKind kind) const
{
    std::vector<Event> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const Event& e) { return e.kind == kind; });
    return out;
}

// With three writes of which one was refused, the count is 3, or 2 with ok_only.
int DeviceRecord::count(EventKind kind, bool ok_only) const
{
    return int(std::count_if(events.begin(), events.end(),
                             [&](const Event& e) { return e.kind == kind && (e.ok || !ok_only); }));
}

// Refused writes and repeated names are included, in the order they were tried.
std::vector<std::string> DeviceRecord::written_names() const
{
    std::vector<std::string> names;
    for (const Event& e : events)
        if (e.kind == EventKind::Write)
            names.push_back(e.name);
    return names;
}

// Searches from the newest event back and skips refused writes: after a good write of 40 and a
// refused one of 50, it returns the event with 40.
std::optional<Event> DeviceRecord::last_write(const std::string& name) const
{
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == EventKind::Write && it->ok && it->name == name)
            return *it;
    return std::nullopt;
}

DeviceRecord record(const std::string& mac)
{
    auto d = device(mac);
    return d ? d->record() : DeviceRecord{};
}

void clear_record(const std::string& mac)
{
    if (auto d = device(mac))
        d->clear_record();
}

// An empty result means either an unknown camera or a block whose position is not kept.
std::optional<int64_t> belt_position(const std::string& mac, uint64_t block_id)
{
    auto d = device(mac);
    return d ? d->belt_position(block_id) : std::nullopt;
}

void set_view(View view) { Plant::get().set_view(view); }
View view() { return Plant::get().snapshot().view; }
void set_scene(uint64_t seed, belt::SceneOptions options) { Plant::get().set_scene(seed, options); }
std::shared_ptr<const belt::Scene> scene() { return Plant::get().snapshot().scene; }

void encoder_start() { Plant::get().encoder_start(); }
void encoder_stop() { Plant::get().encoder_stop(); }
void encoder_set_rate(double pulses_per_second) { Plant::get().encoder_set_rate(pulses_per_second); }
void encoder_set_jitter(double share, double period_s) { Plant::get().encoder_set_jitter(share, period_s); }
double encoder_rate() { return Plant::get().snapshot().encoder.rate; }
bool encoder_running() { return Plant::get().snapshot().encoder.running; }
int64_t encoder_position() { return Plant::get().snapshot().encoder.position(Clock::now()); }
int64_t encoder_position_at(Clock::time_point t) { return Plant::get().snapshot().encoder.position(t); }
void encoder_advance(int64_t pulses) { Plant::get().encoder_advance(pulses); }
void encoder_set_position(int64_t pulses) { Plant::get().encoder_set_position(pulses); }

}  // namespace pvsim
