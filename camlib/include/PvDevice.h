#pragma once
// A connected camera: features and stream control. Devices of the GigE
// Vision kind are PvDeviceGEV; others are not (callers use dynamic_cast).

#include <atomic>
#include <cstdint>
#include <memory>

#include "PvDeviceInfo.h"
#include "PvGenParameter.h"
#include "PvResult.h"

namespace pvsim {
class SimDevice;
}

class PvDevice {
public:
    // On failure the result is set and the returned handle, if any, must
    // still go to Free.
    static PvDevice* CreateAndConnect(const PvDeviceInfo* info, PvResult* result);
    static void Free(PvDevice* device);

    virtual ~PvDevice();
    PvDevice(const PvDevice&) = delete;
    PvDevice& operator=(const PvDevice&) = delete;

    // False once the camera stopped answering, though never disconnected.
    bool IsConnected() const { return connected_ && !LinkLost(); }
    bool LinkLost() const;
    PvGenParameterArray* GetParameters() { return &parameters_; }
    // Bytes per stream buffer (the PayloadSize feature); 0 when not connected.
    int64_t GetPayloadSize();
    PvResult StreamEnable(uint32_t channel = 0);
    PvResult StreamDisable(uint32_t channel = 0);
    PvResult Disconnect();

    // The simulated device behind the handle (library internal).
    pvsim::SimDevice& sim() const { return *sim_; }

protected:
    explicit PvDevice(std::shared_ptr<pvsim::SimDevice> sim);

private:
    std::shared_ptr<pvsim::SimDevice> sim_;
    std::atomic<bool> connected_{false};
    PvGenParameterArray parameters_{this};
};

class PvDeviceGEV : public PvDevice {
public:
    explicit PvDeviceGEV(std::shared_ptr<pvsim::SimDevice> sim) : PvDevice(std::move(sim)) {}

    // Forces the IP configuration of the device with that MAC address.
    static PvResult SetIPConfiguration(const PvString& mac, const PvString& ip,
                                       const PvString& mask, const PvString& gateway);
    PvResult NegotiatePacketSize(uint32_t channel = 0, uint32_t default_size = 0);
    PvResult SetStreamDestination(const PvString& ip, uint16_t port, uint32_t channel = 0);
};

class PvDeviceU3V : public PvDevice {
public:
    explicit PvDeviceU3V(std::shared_ptr<pvsim::SimDevice> sim) : PvDevice(std::move(sim)) {}
};
