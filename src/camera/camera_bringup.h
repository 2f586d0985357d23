#pragma once
// The bring-up both cameras share: discovery by MAC address, the forced IP
// configuration, connection, user set and trigger, stream and buffers, and
// their release in the reverse order; and the start and stop of the capture
// loop. What sets one camera apart is its description, and the few calls it
// makes its own.

#include "feature_report.h"
#include "settings/plant.h"

#include <PvDevice.h>
#include <PvStream.h>
#include <PvSystem.h>

#include <cstdint>
#include <list>
#include <vector>

class CaptureLoop;
class PvBuffer;
class PvGenCommand;
class PvGenParameterArray;

// An entry written during configuration; `failure` is the console line when
// it is not taken, null where its result is not looked at.
struct EntryWrite {
    const char* name;
    const char* value;
    const char* failure;
};

struct CameraDescription {
    const char* name = nullptr;  // in console lines: "spectral", "RGB"
    PlantEndpoints::CameraAddress PlantEndpoints::*address = nullptr;
    // How the IP configuration is forced. verified: while the camera is not
    // known, searched with a line for each description examined and retried
    // until it takes; a camera not found again or refused is forgotten, so
    // the next bring-up does all that again. trusted: set once, and again
    // when the camera is found at another address, its result not looked at.
    enum class Addressing { verified, trusted } addressing = Addressing::verified;
    bool announce_connection = false;  // ">>> Connecting to" before connecting
    // The stored user set loaded first (name null: none), and what a failed
    // load says.
    EntryWrite user_set{nullptr, nullptr, nullptr};
    const char* user_set_load_failure = nullptr;
    EntryWrite trigger_mode{nullptr, nullptr, nullptr};
    EntryWrite trigger_source{nullptr, nullptr, nullptr};
    bool report_stream_settings = false;  // a failed packet size or destination said
    uint32_t buffer_limit = UINT32_MAX;   // stream buffers at most, below the library's maximum
    uint32_t payload_margin = 0;          // bytes each buffer has past the payload
    // Memory for a stream buffer (null: its own allocation, unchecked), and
    // what gives it back before the buffers are freed (null: nothing).
    bool (*give_buffer_memory)(PvBuffer* buffer, uint32_t size) = nullptr;
    void (*take_back_buffer_memory)(PvBuffer* buffer) = nullptr;
    const char* release_prefix = ">>> ";  // of the lines that say the stream and device were released
    const char* stopped_line = nullptr;   // when a stop has waited for the loop's end
    struct Reported {
        FeatureKind kind;
        const char* name;
        const char* label;
    };
    std::vector<Reported> reported;  // the parameter dump, in order
};

class CameraBringUp {
public:
    explicit CameraBringUp(const CameraDescription& description) : description_(description) {}
    virtual ~CameraBringUp() = default;
    CameraBringUp(const CameraBringUp&) = delete;
    CameraBringUp& operator=(const CameraBringUp&) = delete;

    int enum_connect_camera();
    int config_camera();
    int open_stream();
    int configure_stream();
    void create_stream_buffers();
    void free_stream_buffers();
    void start_acquisition();
    void stop_acquisition();
    void get_camera_parameters();

    // Feature writes that count as failed (with a console line) while the
    // camera is not connected, so callers' own failure paths apply.
    PvResult set_enum(const char* name, const char* value);
    PvResult set_float(const char* name, double value);
    bool is_up() const { return parameters != nullptr && stream != nullptr && loop() != nullptr; }

    PvDevice* device = nullptr;
    PvStream* stream = nullptr;
    std::list<PvBuffer*> stream_buffers;
    PvGenCommand* acquisition_start = nullptr;
    PvGenCommand* acquisition_stop = nullptr;
    PvSystem system;
    const PvDeviceInfo* device_info = nullptr;
    PvGenParameterArray* parameters = nullptr;

    // Bound on the IP-configuration retries of one verified bring-up.
    static constexpr int ip_configuration_attempts = 10;

protected:
    // Connection, configuration, stream and its settings: 0, or -1 to -4 for
    // the step that failed.
    int bring_up();
    // Stops a running loop and releases buffers, stream and device; from the
    // camera's destructor, while its loop is still there.
    void tear_down();
    bool usable(const char* what) const;
    void release_connection();
    void take_acquisition_commands();
    PvGenCommand* command(const char* name) const;

    virtual CaptureLoop* loop() const = 0;
    // Before the user set and the trigger, and after them.
    virtual void prepare_configuration() {}
    virtual int configure_features() { return 0; }
    // Pointers into a released connection the camera keeps of its own.
    virtual void forget_commands() {}

    const CameraDescription& description_;

private:
    bool write(const EntryWrite& entry);
    bool needs_ip_configuration(const PvDeviceInfo* found) const;
    bool force_ip_configuration();

    bool known_ = false;  // a trusted camera's IP configured by an earlier call
};
