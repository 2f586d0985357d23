/*
 * Walks the interfaces and devices that the system currently lists and returns the first GigE
 * description whose MAC text equals the wanted one.
 */
#include "discovery.h"

#include <PvDeviceInfo.h>

#include <cstring>

FoundDevice find_gige_by_mac(const PvSystem& system, const char* mac,
                             const std::function<void(const PvDeviceInfo*)>& examined)
{
    for (uint32_t i = 0; i < system.GetInterfaceCount(); ++i) {
        const PvInterface* interface = system.GetInterface(i);
        for (uint32_t d = 0; interface && d < interface->GetDeviceCount(); ++d) {
            const PvDeviceInfo* info = interface->GetDeviceInfo(d);
            if (!info)
                continue;
            if (examined)
                examined(info);
            auto* gev = dynamic_cast<const PvDeviceInfoGEV*>(info);
            if (!gev)
                continue;
            const PvString text = gev->GetMACAddress();
            if (text.GetAscii() && std::strcmp(text.GetAscii(), mac) == 0)
                return {info, i, d};
        }
    }
    // No match leaves info null and both indices 0, so only info tells it from a hit at interface
    // 0, device 0.
    return {};
}
