#include "PvSystem.h"
#include "arv_backend.h"

#include <cstring>

const PvDeviceInfo* PvInterface::GetDeviceInfo(uint32_t index) const
{
    return index < devices_.size() ? devices_[index].get() : nullptr;
}

const PvInterface* PvSystem::GetInterface(uint32_t index) const
{
    return index < interfaces_.size() ? interfaces_[index].get() : nullptr;
}

namespace {

// Turns a null from Aravis into an empty string, as std::string must not be built from null.
std::string text(const char* s) { return s ? s : ""; }

}  // namespace

// One interface per transport. A GigE Vision device is opened by its MAC,
// so the description stays good when the device's IP address is forced.
PvResult PvSystem::Find()
{
    interfaces_.clear();
    pvarvi::say_stream_path(0);
    auto gige = std::make_unique<PvInterface>(PvString("GigE Vision"));
    auto usb3 = std::make_unique<PvInterface>(PvString("USB3 Vision"));
    {
        std::lock_guard<std::mutex> lock(pvarvi::list_mutex());
        arv_update_device_list();
        const unsigned n = arv_get_n_devices();
        for (unsigned i = 0; i < n; ++i) {
            const std::string id = text(arv_get_device_id(i));
            const char* protocol = arv_get_device_protocol(i);
            if (protocol && std::strcmp(protocol, "GigEVision") == 0) {
                const std::string mac = text(arv_get_device_physical_id(i));
                gige->add_device(std::make_unique<PvDeviceInfoGEV>(PvString(id), mac, mac,
                                                                   text(arv_get_device_address(i))));
            } else {
                usb3->add_device(std::make_unique<PvDeviceInfoU3V>(PvString(id), id));
            }
        }
    }
    interfaces_.push_back(std::move(gige));
    if (usb3->GetDeviceCount() > 0)
        interfaces_.push_back(std::move(usb3));
    return PvResult::OK;
}
