#pragma once
// The simulated GigE Vision network behind the stand-in camera library:
// its layout, a fault plan per device, a record of what the program did,
// and the plant the cameras look at (belt scene, view, encoder).
// Process-wide and thread-safe. Tests call reset() first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PvResult.h"
#include "belt/render.h"
#include "belt/scene.h"

namespace pvsim {

// The machine's cameras.
constexpr const char* spectral_mac = "70:f8:e7:b0:07:c4";
constexpr const char* rgb_mac = "00:26:ac:a1:00:9d";

constexpr int always = -1;                    // a fault count that never runs out
constexpr double nominal_line_rate = 4800.0;  // RGB lines (encoder pulses) per second
constexpr uint32_t default_queued_buffer_maximum = 64;
constexpr uint64_t short_block_id_top = 65535;  // GigE Vision 1.x block IDs: 1 to this, then 1

// ---- layout ---------------------------------------------------------------

enum class Model { Spectral, Rgb, Generic };   // Generic: connectable, streams nothing
enum class Transport { GigE, Usb3 };

struct DeviceSpec {
    Model model = Model::Generic;
    Transport transport = Transport::GigE;
    std::string mac;                         // key of faults and records; lower case
    std::optional<std::string> display_id;   // nullopt: a null display ID
    std::string connection_id;               // empty: the MAC
};

DeviceSpec spectral_camera();
DeviceSpec rgb_camera();
DeviceSpec other_gige_camera(const std::string& mac, const std::string& display_id);
// A USB3 Vision description; `key` stands in for the MAC in faults and records.
DeviceSpec usb3_camera(const std::string& key, const std::string& display_id);

// Default network: one interface with the spectral and the RGB camera, in that
// order, no faults, empty records, encoder running at nominal_line_rate from 0,
// view Belt, scene seed 1 with default options.
void reset();
// No interface at all (the plant is kept).
void clear_network();
// Returns the new interface's index.
int add_interface();
void add_device(int interface_index, const DeviceSpec& entry);
// Takes the device off the network; false when there was none.
bool remove_device(const std::string& mac);

// ---- faults ---------------------------------------------------------------

// Counts: 0 off, N for the next N occurrences, `always`.
struct Faults {
    bool missing = false;                    // not found, not connectable
    bool mac_upper_case = false;             // description reports "70:F8:E7:..."
    int connect_refusals = 0;
    int ip_config_failures = 0;
    std::map<std::string, int> failing_features;   // writes and executions of that name fail
    std::set<std::string> missing_features;        // absent from the parameter array
    bool user_set3_missing = false;          // UserSetSelector has no "UserSet3"
    int stream_open_failures = 0;
    bool not_gige = false;                   // connects as a device that is not PvDeviceGEV
    bool packet_size_fails = false;
    bool stream_destination_fails = false;
    std::optional<uint32_t> queued_buffer_maximum;   // default 64
    int bad_result_every = 0;                // every Nth buffer by block ID
    int bad_result_next = 0;                 // the next N buffers
    int short_buffer_every = 0;
    int short_buffer_next = 0;
    uint32_t short_buffer_size = 0;          // acquired size of a short buffer; 0: half the payload
    std::chrono::microseconds line_delay{0}; // extra delay before each buffer arrives (stamped when due)
    bool link_lost = false;                  // a connected camera stops answering

    // The camera's trigger input, while it acquires on the encoder. Counts
    // are of encoder pulses (the spectral camera's divider sees every pulse
    // and fires on every 4th it counted), "every" picks pulses by their
    // index on the encoder. A pulse not counted delays every later line by
    // a pulse; one counted twice gives the RGB camera two lines of the same
    // pulse and moves the spectral camera's later lines a pulse earlier. A
    // trigger rate a little off is one of the "every" faults.
    int missed_pulses_next = 0;              // the next N pulses it sees are not counted
    int missed_pulse_every = 0;              // pulses whose index is a multiple of N are not counted
    int doubled_pulses_next = 0;             // the next N pulses count twice
    int doubled_pulse_every = 0;             // pulses whose index is a multiple of N count twice

    // Buffers between camera and host. The block ID a buffer would have
    // carried is used up by a fault that takes the buffer away.
    int duplicate_next = 0;                  // the next N buffers come twice, with the same block ID and time
    int swap_next = 0;                       // the next N pairs of buffers come in swapped order
                                             // (with no next one, at the stop)
    int transport_lost_next = 0;             // the next N buffers never come; their block IDs are skipped
    // The next buffer's block ID, those after count on from it: a camera
    // that restarted (IDs from 1 again), or, set before the start, where
    // the count begins (0 is taken as 1). Cleared when used.
    std::optional<uint64_t> restart_block_id;
    bool short_block_ids = false;            // IDs 1..short_block_id_top, then 1 again
};

// The counts run down as faults fire; faults() shows what is left.
void set_faults(const std::string& mac, const Faults& faults);
Faults faults(const std::string& mac);
// Changes the plan in one step with the stream's own count-down (a fault
// added to those left, say); false when there is no such device.
bool update_faults(const std::string& mac, const std::function<void(Faults&)>& change);
// PvSystem::Find fails `count` times with `code`.
void set_find_failures(int count, PvResult::Code code = PvResult::GENERIC_ERROR);
// PvBuffer::Alloc fails `count` times for sizes of at least min_size.
void fail_allocations(int count, uint32_t min_size = 0);

// ---- record ---------------------------------------------------------------

enum class EventKind {
    Connect,            // ok false: refused
    Disconnect,
    Free,               // a device handle freed
    IpConfiguration,    // value "ip mask gateway"
    Write,              // a feature write; name, value text, number
    Command,            // a command execution
    StreamEnable,
    StreamDisable,
    PacketSize,
    StreamDestination,  // value "ip:port"
    StreamOpen,
    StreamClose,
};

struct Event {
    EventKind kind;
    std::string name;     // feature or command name
    std::string value;    // "100", "2.5", "On", "true"
    double number = 0;    // the value as a number (integer, float, boolean)
    bool ok = true;
    std::chrono::steady_clock::time_point time;
};

struct DeviceRecord {
    std::vector<Event> events;     // in the order they happened
    int live_handles = 0;          // PvDevice handles not yet freed
    int open_connections = 0;
    uint64_t lines_delivered = 0;  // lines in buffers that reached the stream
    uint64_t lines_lost = 0;       // lines due while no buffer was queued
    uint64_t buffers_lost_in_transport = 0;   // taken by transport_lost_next
    uint64_t buffers_delivered = 0;
    uint64_t buffers_freed_while_queued = 0;

    std::vector<Event> of(EventKind kind) const;
    int count(EventKind kind, bool ok_only = false) const;
    // Names of the feature writes (successful or not), in order.
    std::vector<std::string> written_names() const;
    // The last successful write of a feature, if any.
    std::optional<Event> last_write(const std::string& name) const;
};

DeviceRecord record(const std::string& mac);
void clear_record(const std::string& mac);
// Belt position (RGB line) of the first line of a delivered buffer of the
// device's current stream (the encoder pulse its camera took that line on);
// kept for the last 65536 block IDs; an ID used again (a restart, a wrap)
// gives the latest buffer's.
std::optional<int64_t> belt_position(const std::string& mac, uint64_t block_id);

// ---- plant ----------------------------------------------------------------

using View = belt::View;
void set_view(View view);
View view();

void set_scene(uint64_t seed, belt::SceneOptions options = {});
std::shared_ptr<const belt::Scene> scene();

// The shared encoder: one pulse per RGB line. The spectral camera's Line0
// sees every 4th pulse, the RGB camera's Line2 every pulse.
void encoder_start();
void encoder_stop();                     // holds the position
void encoder_set_rate(double pulses_per_second);
// The belt's speed varies around the set rate by `share` (peak, at most 0.5)
// over `period_s` seconds; 0 makes it steady again.
void encoder_set_jitter(double share, double period_s);
double encoder_rate();
bool encoder_running();
int64_t encoder_position();              // pulses so far
// Pulses by time t, by the encoder's present setting: right for any time
// since its last start, stop, change of rate or jitter, or advance.
int64_t encoder_position_at(std::chrono::steady_clock::time_point t);
void encoder_advance(int64_t pulses);    // pulses at once, running or not
// Puts the belt at this pulse, forwards or back, running or not: a run can
// start on the stretch of belt it started on before.
void encoder_set_position(int64_t pulses);

}  // namespace pvsim
