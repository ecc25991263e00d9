#pragma once

#include "utils/DeviceMonitorImpl.h"

#include <thread>

namespace vexa {

// Simulated devices "Fake0".."Fake<count-1>": listed with the ids asked for and
// class 0, never plugged in or out.
// Thread-safety: called under the front's mutex only; its thread touches nothing.
class DeviceMonitorFakeImpl : public DeviceMonitorImpl {
public:
    // A count of 0 or less means 3.
    explicit DeviceMonitorFakeImpl(int count);
    ~DeviceMonitorFakeImpl() override;

    void setMonitor(DeviceMonitor* monitor) override;
    void addDeviceFilter(uint32_t vid, uint32_t pid) override;
    bool launch() override;
    void stop() override;
    std::vector<DeviceDesc> getDeviceList(uint32_t vid, uint32_t pid) override;

private:
    int m_deviceCount;
    DeviceMonitor* m_monitor = nullptr;
    std::thread m_thread;
};

} // namespace vexa
