#pragma once

#include "utils/DeviceDesc.h"
#include "utils/platform/linux/UsbSysfsScanner.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vexa {

// The USB devices last reported, and what a new scan changes about them: the
// difference between two listings is what gets reported, so wake-ups that were
// missed or merged can neither lose a device nor report one twice.
// Thread-safety: none; owned by the monitor's notification thread while it runs.
class UsbDeviceListing {
public:
    using Clock = std::chrono::steady_clock;

    // How long a new device whose interface 0 cannot be read yet is held back;
    // the kernel adds a device's interfaces shortly after the device itself.
    static constexpr std::chrono::milliseconds kClassGrace{1000};

    struct Changes {
        std::vector<DeviceDesc> removed; // with the class recorded when the device arrived
        std::vector<DeviceDesc> arrived;
    };

    // Takes the devices as present without reporting them (the state at launch).
    void reset(std::vector<UsbSysfsDevice> devices);
    void clear();

    // Removals (by entry name) first, then arrivals in scan order. A device gone and back
    // at the same port, or whose ids changed, is one removal and one arrival.
    Changes update(std::vector<UsbSysfsDevice> devices, Clock::time_point now);

    // Some new device is held back waiting for its class; scan again soon.
    bool hasPending() const { return !m_pendingSince.empty(); }

private:
    std::map<std::string, UsbSysfsDevice> m_devices; // by entry name
    std::map<std::string, Clock::time_point> m_pendingSince;
};

} // namespace vexa
