#pragma once
// Discovery on the (simulated) GigE Vision network.

#include <cstdint>
#include <memory>
#include <vector>

#include "PvDeviceInfo.h"
#include "PvResult.h"

class PvInterface {
public:
    explicit PvInterface(PvString display_id) : display_id_(std::move(display_id)) {}
    PvInterface(const PvInterface&) = delete;
    PvInterface& operator=(const PvInterface&) = delete;

    PvString GetDisplayID() const { return display_id_; }
    uint32_t GetDeviceCount() const { return uint32_t(devices_.size()); }
    // Null past the end.
    const PvDeviceInfo* GetDeviceInfo(uint32_t index) const;

    void add_device(std::unique_ptr<PvDeviceInfo> info) { devices_.push_back(std::move(info)); }

private:
    PvString display_id_;
    std::vector<std::unique_ptr<PvDeviceInfo>> devices_;
};

class PvSystem {
public:
    PvSystem() = default;
    PvSystem(const PvSystem&) = delete;
    PvSystem& operator=(const PvSystem&) = delete;

    // Replaces every interface and description of the previous Find.
    PvResult Find();
    uint32_t GetInterfaceCount() const { return uint32_t(interfaces_.size()); }
    // Null past the end.
    const PvInterface* GetInterface(uint32_t index) const;

private:
    std::vector<std::unique_ptr<PvInterface>> interfaces_;
};
