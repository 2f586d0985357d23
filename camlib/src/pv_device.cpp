#include "PvDevice.h"

#include <arpa/inet.h>

#include "network.h"

namespace {

// The null test comes first so that a null string is refused before its text is parsed. inet_pton
// wants all four decimal parts, so "10.0.0" is refused.
bool valid_ipv4(const PvString& text)
{
    in_addr address;
    return !text.IsNull() && inet_pton(AF_INET, text.GetAscii(), &address) == 1;
}

// Callers may pass a null result pointer when they don't want the code.
void set(PvResult* result, PvResult::Code code)
{
    if (result)
        *result = code;
}

}  // namespace

// The body must use the member sim_, because the parameter has been moved from.
PvDevice::PvDevice(std::shared_ptr<pvsim::SimDevice> sim) : sim_(std::move(sim)) { sim_->handle_created(); }

PvDevice::~PvDevice()
{
    // The exchange lets one caller alone see true, so a handle already closed by Disconnect()
    // doesn't lower the camera's connection count twice.
    if (connected_.exchange(false))
        sim_->disconnect();
    sim_->handle_freed();
}

PvDevice* PvDevice::CreateAndConnect(const PvDeviceInfo* info, PvResult* result)
{
    if (!info) {
        set(result, PvResult::INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<pvsim::SimDevice> sim =
        pvsim::Network::get().by_connection_id(info->GetConnectionID().str());
    if (!sim) {
        set(result, PvResult::NOT_FOUND);
        return nullptr;
    }
    // The not_gige fault makes a GigE camera come back as a U3V handle.
    const bool gige = sim->entry().transport == pvsim::Transport::GigE && !sim->flag(&pvsim::Faults::not_gige);
    PvDevice* device = gige ? static_cast<PvDevice*>(new PvDeviceGEV(sim)) : new PvDeviceU3V(sim);
    const PvResult::Code code = sim->connect();
    device->connected_ = code == PvResult::OK;
    set(result, code);
    // The handle is returned even when connecting failed, so the caller has to check the result
    // code and still pass the handle to Free.
    return device;
}

void PvDevice::Free(PvDevice* device) { delete device; }

int64_t PvDevice::GetPayloadSize()
{
    // A failed read, for instance while disconnected, gives 0.
    int64_t size = 0;
    if (!parameters_.GetIntegerValue("PayloadSize", size).IsOK())
        return 0;
    return size;
}

PvResult PvDevice::StreamEnable(uint32_t channel)
{
    if (!connected_)
        return PvResult::NOT_CONNECTED;
    if (channel != 0)
        return PvResult::INVALID_PARAMETER;
    return sim_->set_streaming(true);
}

PvResult PvDevice::StreamDisable(uint32_t channel)
{
    if (!connected_)
        return PvResult::NOT_CONNECTED;
    if (channel != 0)
        return PvResult::INVALID_PARAMETER;
    return sim_->set_streaming(false);
}

PvResult PvDevice::Disconnect()
{
    if (!connected_.exchange(false))
        return PvResult::NOT_CONNECTED;
    sim_->disconnect();
    return PvResult::OK;
}

// Finds the camera by MAC and needs no connection, so an address can be set before connecting.
PvResult PvDeviceGEV::SetIPConfiguration(const PvString& mac, const PvString& ip, const PvString& mask,
                                         const PvString& gateway)
{
    if (mac.IsNull() || !valid_ipv4(ip) || !valid_ipv4(mask) || !valid_ipv4(gateway))
        return PvResult::INVALID_PARAMETER;
    std::shared_ptr<pvsim::SimDevice> sim = pvsim::Network::get().by_mac(mac.str());
    if (!sim || sim->entry().transport != pvsim::Transport::GigE)
        return PvResult::NOT_FOUND;
    return sim->configure_ip(ip.str(), mask.str(), gateway.str());
}

PvResult PvDeviceGEV::NegotiatePacketSize(uint32_t channel, uint32_t default_size)
{
    // The first failing check decides the code: a lost connection outranks a bad channel.
    PvResult::Code code = PvResult::OK;
    if (!IsConnected())
        code = PvResult::NOT_CONNECTED;
    else if (channel != 0)
        code = PvResult::INVALID_PARAMETER;
    else if (sim().flag(&pvsim::Faults::packet_size_fails))
        code = PvResult::GENERIC_ERROR;
    sim().record_event(pvsim::EventKind::PacketSize, code == PvResult::OK, {}, std::to_string(default_size),
                       double(default_size));
    return code;
}

PvResult PvDeviceGEV::SetStreamDestination(const PvString& ip, uint16_t port, uint32_t channel)
{
    PvResult::Code code = PvResult::OK;
    if (!IsConnected())
        code = PvResult::NOT_CONNECTED;
    else if (channel != 0 || port == 0 || !valid_ipv4(ip))
        code = PvResult::INVALID_PARAMETER;
    else if (sim().flag(&pvsim::Faults::stream_destination_fails))
        code = PvResult::GENERIC_ERROR;
    sim().record_event(pvsim::EventKind::StreamDestination, code == PvResult::OK, {},
                       ip.str() + ":" + std::to_string(port), double(port));
    return code;
}

bool PvDevice::LinkLost() const { return sim_ && sim_->flag(&pvsim::Faults::link_lost); }
