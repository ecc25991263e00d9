/*
 * Simulates a fixed number of devices: listings name them by index, and launching only starts a
 * thread that returns at once.
 */
#include "utils/DeviceMonitorFakeImpl.h"

namespace vexa {

DeviceMonitorFakeImpl::DeviceMonitorFakeImpl(int count) : m_deviceCount(count > 0 ? count : 3) {}

DeviceMonitorFakeImpl::~DeviceMonitorFakeImpl()
{
    if (m_thread.joinable())
        m_thread.join();
}

void DeviceMonitorFakeImpl::setMonitor(DeviceMonitor* monitor)
{
    m_monitor = monitor;
}

void DeviceMonitorFakeImpl::addDeviceFilter(uint32_t, uint32_t) {}

bool DeviceMonitorFakeImpl::launch()
{
    // A launch after stop must not overwrite a joinable thread (that terminates the process).
    if (m_thread.joinable())
        m_thread.join();
    // Stays joinable until the next launch or the destructor joins it.
    m_thread = std::thread([] {});
    return true;
}

void DeviceMonitorFakeImpl::stop() {}

std::vector<DeviceDesc> DeviceMonitorFakeImpl::getDeviceList(uint32_t vid, uint32_t pid)
{
    std::vector<DeviceDesc> devices;
    devices.reserve(static_cast<size_t>(m_deviceCount));
    for (int i = 0; i < m_deviceCount; ++i)
        devices.emplace_back("Fake" + std::to_string(i), vid, pid, 0);
    return devices;
}

} // namespace vexa
