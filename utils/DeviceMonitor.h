#pragma once

#include "utils/DeviceDesc.h"
#include "utils/DeviceMonitorImpl.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa {

// The one object through which a program learns which accelerator devices are
// present and when one is plugged in or out. Filters are added before launch;
// callbacks may come and go at any time.
// Thread-safety: m_mutex guards every field and is held while callbacks run, so
// plug events are delivered one at a time in the order the implementation reports
// them. Callbacks run on the implementation's notification thread and must not
// call the monitor (the mutex is not recursive). Lock order: m_mutex before the
// locks that callbacks take.
class DeviceMonitor {
public:
    enum PlugType { PLUG_IN = 0, PLUG_OUT = 1 };
    using Callback = std::function<void(DeviceDesc, PlugType)>;

    // Starts with the USB implementation; nothing is watched yet.
    DeviceMonitor();
    // Starts with the given implementation (simulated devices, test doubles).
    explicit DeviceMonitor(std::unique_ptr<DeviceMonitorImpl> impl);
    // Destroys the implementation, which ends its threads; does not call stop.
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // False (logged) once launched.
    bool addDeviceFilter(uint32_t vid, uint32_t pid);
    // False (logged) when already launched; a failed launch may be retried.
    bool launch();
    // Returns once the implementation's threads have ended. Never call it from a callback.
    void stop();
    bool isLaunched();

    std::vector<DeviceDesc> getDeviceList(uint32_t vid, uint32_t pid);

    // Ids count up from 0 and are never reused.
    uint64_t registerCallback(Callback callback);
    void removeCallback(uint64_t id);

    // Called by the implementation on its notification thread: every callback, in
    // ascending id order, with its own copy of the descriptor.
    void notifyPlugIn(const DeviceDesc& device);
    void notifyPlugOut(const DeviceDesc& device);

    // Replaces the implementation by count simulated devices. Takes no lock: call it
    // before the first filter and before any other thread uses the monitor.
    void useFakeImpl(int count);

private:
    // With m_mutex held: an implementation that is not launched yet (logged otherwise).
    bool beforeLaunch() const;
    void notify(const DeviceDesc& device, PlugType type);

    std::mutex m_mutex;
    uint64_t m_nextCallbackId = 0;
    bool m_launched = false;
    // A stop is joining the implementation's threads with m_mutex released, so the
    // notification thread can finish a delivery instead of deadlocking the join.
    bool m_stopping = false;
    std::condition_variable m_stopDone;
    std::map<uint64_t, Callback> m_callbacks;
    std::unique_ptr<DeviceMonitorImpl> m_impl;
};

} // namespace vexa
