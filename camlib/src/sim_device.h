#pragma once
// One simulated camera on the network: its model, fault plan, record and
// acquisition state. Shared by the library handles that reach it; every
// member function takes the device's own lock.

#include <array>
#include <mutex>
#include <optional>

#include "PvSim.h"
#include "device_model.h"

namespace pvsim {

class SimDevice {
public:
    explicit SimDevice(DeviceSpec entry);

    const DeviceSpec& entry() const { return entry_; }   // fixed at creation
    std::string ip_address() const;

    Faults faults() const;
    void set_faults(const Faults& faults);
    void update_faults(const std::function<void(Faults&)>& change);
    DeviceRecord record() const;
    void clear_record();

    // Consumes one count of a fault if it is due; true when it fires.
    bool take(int Faults::*count);
    bool flag(bool Faults::*flag) const;

    void record_event(EventKind kind, bool ok, std::string name = {}, std::string value = {},
                      double number = 0);

    // Control channel.
    PvResult::Code connect();
    void disconnect();
    void handle_created();
    void handle_freed();
    PvResult::Code configure_ip(const std::string& ip, const std::string& mask, const std::string& gateway);

    std::optional<FeatureKind> feature_kind(const std::string& name) const;
    PvResult::Code write(const std::string& name, const FeatureValue& value);
    PvResult::Code read(const std::string& name, FeatureKind kind, FeatureValue& value) const;
    PvResult::Code execute(const std::string& name);
    PvResult::Code set_streaming(bool enabled);

    // Stream side.
    struct Acquisition {
        bool acquiring = false;
        uint64_t epoch = 0;        // changes with every start
        int64_t start_pulse = 0;   // encoder position at the start
        std::chrono::steady_clock::time_point start_time;
        AcquisitionShape shape;
    };
    Acquisition acquisition() const;
    uint32_t queued_buffer_maximum() const;

    struct Delivery {
        PvResult::Code result = PvResult::OK;
        uint32_t acquired_size = 0;
        std::chrono::microseconds delay{0};
    };
    // The faults that apply to one buffer.
    Delivery plan_delivery(uint64_t block_id, uint32_t payload);
    // The faults of a buffer's block ID, decided before it has a buffer.
    struct Numbering {
        std::optional<uint64_t> restart;   // the ID this buffer takes
        bool short_ids = false;
        bool lost_in_transport = false;
    };
    Numbering plan_numbering();
    void lost_in_transport();
    // How many times the camera counts encoder pulse `index`: 0, 1 or 2.
    int counted_pulses(int64_t index);
    void delivered(uint64_t block_id, int64_t belt_position, int lines);
    void lost(int lines);
    void stream_opened();
    void freed_while_queued();
    std::optional<int64_t> belt_position(uint64_t block_id) const;

private:
    bool acquiring_locked() const;
    // Call after any change of connection, streaming or start.
    void update_acquisition_locked();

    const DeviceSpec entry_;
    mutable std::mutex mutex_;
    std::unique_ptr<DeviceModel> model_;
    Faults faults_;
    DeviceRecord record_;
    std::string ip_ = "0.0.0.0";
    int connections_ = 0;
    bool streaming_ = false;
    bool started_ = false;
    bool acquiring_ = false;
    uint64_t epoch_ = 0;
    int64_t start_pulse_ = 0;
    std::chrono::steady_clock::time_point start_time_;

    struct Placed {
        uint64_t block_id = 0;
        int64_t position = 0;
    };
    static constexpr std::size_t positions_kept = 65536;
    std::unique_ptr<std::array<Placed, positions_kept>> positions_;
};

}  // namespace pvsim
