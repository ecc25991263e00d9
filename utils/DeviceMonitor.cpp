/*
 * Forwards filters, launch, stop and listings to one implementation under a single mutex, and
 * passes the implementation's plug events on to the registered callbacks. The launch state lives
 * here: filters are refused once launched, and stop clears the state so a later launch can run.
 * Without an implementation, launches fail, listings come back empty and stop returns at once.
 */
#include "utils/DeviceMonitor.h"

#include "utils/DeviceMonitorFakeImpl.h"
#include "utils/DeviceMonitorTzxImpl.h"
#include "utils/Log.h"

#include <exception>

namespace vexa {

DeviceMonitor::DeviceMonitor() : DeviceMonitor(std::make_unique<DeviceMonitorTzxImpl>()) {}

DeviceMonitor::DeviceMonitor(std::unique_ptr<DeviceMonitorImpl> impl) : m_impl(std::move(impl))
{
    if (m_impl)
        m_impl->setMonitor(this);
}

DeviceMonitor::~DeviceMonitor()
{
    // Reset in the body, so the implementation's threads end while the mutex and callbacks they
    // may still reach are alive.
    m_impl.reset();
}

bool DeviceMonitor::beforeLaunch() const
{
    if (!m_impl)
        return false;
    if (m_launched) {
        LOG_ERROR("Error: device monitor is already launched");
        return false;
    }
    return true;
}

bool DeviceMonitor::addDeviceFilter(uint32_t vid, uint32_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!beforeLaunch())
        return false;
    m_impl->addDeviceFilter(vid, pid);
    return true;
}

bool DeviceMonitor::launch()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!beforeLaunch())
        return false;
    m_launched = m_impl->launch();
    return m_launched;
}

void DeviceMonitor::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A stop that is already running is waited out; the second caller then finds m_launched false
    // and returns.
    m_stopDone.wait(lock, [this] { return !m_stopping; });
    if (!m_impl || !m_launched)
        return;
    m_stopping = true;
    // The pointer is taken under the lock, and the lock is dropped only for the implementation's
    // stop.
    DeviceMonitorImpl* impl = m_impl.get();
    lock.unlock();
    impl->stop();
    lock.lock();
    m_launched = false;
    m_stopping = false;
    m_stopDone.notify_all();
}

bool DeviceMonitor::isLaunched()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_launched;
}

std::vector<DeviceDesc> DeviceMonitor::getDeviceList(uint32_t vid, uint32_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_impl)
        return {};
    return m_impl->getDeviceList(vid, pid);
}

uint64_t DeviceMonitor::registerCallback(Callback callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Post-increment: the first callback gets 0 and the next gets 1.
    const uint64_t id = m_nextCallbackId++;
    m_callbacks.emplace(id, std::move(callback));
    return id;
}

void DeviceMonitor::removeCallback(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.erase(id);
}

void DeviceMonitor::notifyPlugIn(const DeviceDesc& device)
{
    notify(device, PLUG_IN);
}

void DeviceMonitor::notifyPlugOut(const DeviceDesc& device)
{
    notify(device, PLUG_OUT);
}

void DeviceMonitor::notify(const DeviceDesc& device, PlugType type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_callbacks) {
        // An empty callback is skipped rather than called.
        if (!entry.second)
            continue;
        // One faulty listener must neither end the notification thread nor keep
        // the others from hearing of the device.
        try {
            entry.second(device, type);
        } catch (const std::exception& e) {
            LOG_ERROR("Error: device monitor callback %d failed: %s", entry.first, e.what());
        } catch (...) {
            LOG_ERROR("Error: device monitor callback %d failed", entry.first);
        }
    }
}

void DeviceMonitor::useFakeImpl(int count)
{
    // The old implementation is destroyed, which ends its threads, before its replacement is
    // built.
    m_impl.reset();
    m_impl = std::make_unique<DeviceMonitorFakeImpl>(count);
    m_impl->setMonitor(this);
}

} // namespace vexa
