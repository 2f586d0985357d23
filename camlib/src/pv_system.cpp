/*
 * Rebuilds the list of interfaces and cameras from the simulated network on each Find, and hands
 * out pointers into that list by index.
 */
#include "PvSystem.h"

#include "network.h"

const PvDeviceInfo* PvInterface::GetDeviceInfo(uint32_t index) const
{
    return index < devices_.size() ? devices_[index].get() : nullptr;
}

const PvInterface* PvSystem::GetInterface(uint32_t index) const
{
    return index < interfaces_.size() ? interfaces_[index].get() : nullptr;
}

PvResult PvSystem::Find()
{
    // This destroys the previous results, so pointers from an earlier Find become invalid, and a
    // failed Find leaves an empty list.
    interfaces_.clear();
    pvsim::Network& network = pvsim::Network::get();
    const PvResult::Code failure = network.take_find_failure();
    if (failure != PvResult::OK)
        return failure;
    int index = 0;
    for (const pvsim::Network::Interface& i : network.interfaces()) {
        auto found = std::make_unique<PvInterface>(
            PvString("Simulated GigE Vision interface " + std::to_string(index++)));
        for (const auto& device : i.devices) {
            // One copy serves both fault tests below, so they see the same moment.
            const pvsim::Faults faults = device->faults();
            // A missing camera is left out, but its interface is still listed, possibly with no
            // devices.
            if (faults.missing)
                continue;
            const pvsim::DeviceSpec& entry = device->entry();
            // Without a display ID the string is null, which differs from an empty one.
            const PvString display = entry.display_id ? PvString(*entry.display_id) : PvString();
            if (entry.transport == pvsim::Transport::GigE) {
                const std::string mac = faults.mac_upper_case ? pvsim::upper_case(entry.mac) : entry.mac;
                found->add_device(std::make_unique<PvDeviceInfoGEV>(display, entry.connection_id, mac,
                                                                    device->ip_address()));
            } else {
                found->add_device(std::make_unique<PvDeviceInfoU3V>(display, entry.connection_id));
            }
        }
        interfaces_.push_back(std::move(found));
    }
    return PvResult::OK;
}
