#pragma once
// Finding a camera's description by its MAC address among what the last
// discovery found.

#include <PvSystem.h>

#include <functional>

struct FoundDevice {
    const PvDeviceInfo* info = nullptr;
    uint32_t interface_index = 0;
    uint32_t device_index = 0;
};

// Interfaces and descriptions in index order, null descriptions skipped; the
// MAC text is compared byte for byte (case matters), descriptions of other
// kinds than GigE Vision are never compared. `examined` sees every
// description looked at, before the comparison.
FoundDevice find_gige_by_mac(const PvSystem& system, const char* mac,
                             const std::function<void(const PvDeviceInfo*)>& examined = {});
