#pragma once

#include "utils/DeviceMonitorImpl.h"
#include "utils/Semaphore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace vexa {

// The USB implementation every DeviceMonitor starts with: lists the present USB
// devices whose ids match, names them by bus and port ("1.3-", stable across the
// unbooted-to-booted re-enumeration), reads their class from interface 0 and
// reports arrivals and removals to the front on its notification thread. While
// the unbooted ids are watched, a hub poll thread also makes a pass every 10 s
// and at the start of each burst of arrivals.
// Thread-safety: filters and the front are set under the front's mutex before
// launch; the platform state belongs to the notification thread while it runs;
// m_arrivalMutex guards the arrival times; the stop flags are atomic.
class DeviceMonitorTzxImpl : public DeviceMonitorImpl {
public:
    // Watches VEXA_USB_SYSFS_ROOT, else /sys/bus/usb/devices. Starts nothing.
    DeviceMonitorTzxImpl();
    ~DeviceMonitorTzxImpl() override;
    DeviceMonitorTzxImpl(const DeviceMonitorTzxImpl&) = delete;
    DeviceMonitorTzxImpl& operator=(const DeviceMonitorTzxImpl&) = delete;

    void setMonitor(DeviceMonitor* monitor) override;
    // Watching the unbooted pair starts the hub poll thread.
    void addDeviceFilter(uint32_t vid, uint32_t pid) override;
    // False without a front or a filter, or when the events cannot be watched.
    // Devices present at launch are taken as known, not reported.
    bool launch() override;
    // Wakes and joins every thread.
    void stop() override;
    // A product id of 0 lists by vendor alone; the descriptors carry the ids asked for.
    std::vector<DeviceDesc> getDeviceList(uint32_t vid, uint32_t pid) override;

    const std::string& root() const { return m_root; }
    bool hasPollThread() const { return m_pollThread.joinable(); }

    // Records an arrival at now and posts the hub poll when it starts a new burst
    // (the first arrival, or one over 2000 ms after the previous). True when posted.
    bool noteArrival(std::chrono::steady_clock::time_point now);

private:
    struct Platform;

    void notificationThread();
    void hubPollThread();
    // Diffs a new listing against the last one and notifies the front.
    void rescan();
    bool matchesFilter(uint32_t vid, uint32_t pid) const;
    // Asks the notification thread, when running, to rescan.
    void requestRescan();

    std::string m_root;
    DeviceMonitor* m_monitor = nullptr;
    std::set<std::pair<uint32_t, uint32_t>> m_filters;
    uint32_t m_unbootVid;
    uint32_t m_unbootPid;
    std::unique_ptr<Platform> m_platform;
    std::thread m_notifyThread;
    std::atomic<bool> m_quit{false};
    std::thread m_pollThread;
    std::atomic<bool> m_stop{false};
    Semaphore m_pollSemaphore{0};
    std::mutex m_arrivalMutex;
    bool m_arrivalSeen = false;
    std::chrono::steady_clock::time_point m_lastArrival;
};

} // namespace vexa
