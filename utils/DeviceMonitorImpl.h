#pragma once

#include "utils/DeviceDesc.h"

#include <cstdint>
#include <vector>

namespace vexa {

class DeviceMonitor;

// How a DeviceMonitor learns about devices: the USB implementation, or simulated
// devices. The front serialises every call but notifications, which the
// implementation makes on its own notification thread.
class DeviceMonitorImpl {
public:
    virtual ~DeviceMonitorImpl() = default;
    virtual void setMonitor(DeviceMonitor* monitor) = 0;
    virtual void addDeviceFilter(uint32_t vid, uint32_t pid) = 0;
    virtual bool launch() = 0;
    virtual void stop() = 0;
    virtual std::vector<DeviceDesc> getDeviceList(uint32_t vid, uint32_t pid) = 0;
};

} // namespace vexa
