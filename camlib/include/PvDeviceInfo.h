#pragma once
// Descriptions of the devices found by PvSystem::Find. They are owned by
// the PvSystem and valid until its next Find or its destruction.

#include <string>

#include "PvString.h"

class PvDeviceInfo {
public:
    virtual ~PvDeviceInfo() = default;

    PvString GetDisplayID() const { return display_id_; }
    // The key that PvStream::CreateAndOpen takes.
    PvString GetConnectionID() const { return connection_id_; }

protected:
    PvDeviceInfo(PvString display_id, std::string connection_id)
        : display_id_(std::move(display_id)), connection_id_(std::move(connection_id))
    {
    }

private:
    PvString display_id_;
    PvString connection_id_;
};

// A GigE Vision device.
class PvDeviceInfoGEV : public PvDeviceInfo {
public:
    PvDeviceInfoGEV(PvString display_id, std::string connection_id, std::string mac,
                    std::string ip_address)
        : PvDeviceInfo(std::move(display_id), std::move(connection_id)),
          mac_(std::move(mac)), ip_(std::move(ip_address))
    {
    }

    // Colon-separated, normally lower case ("70:f8:e7:b0:07:c4").
    PvString GetMACAddress() const { return mac_; }
    // Current IP address, "0.0.0.0" before any configuration.
    PvString GetIPAddress() const { return ip_; }

private:
    PvString mac_;
    PvString ip_;
};

// A USB3 Vision device: no MAC address.
class PvDeviceInfoU3V : public PvDeviceInfo {
public:
    PvDeviceInfoU3V(PvString display_id, std::string connection_id)
        : PvDeviceInfo(std::move(display_id), std::move(connection_id))
    {
    }
};
