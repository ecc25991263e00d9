#pragma once

#include "service/src/device/placement/DeviceSchedulerBase.h"

#include <atomic>

namespace vexa {

// A scheduler that makes a pass at least every schedule interval and on every
// request. While requests keep arriving during planning it re-plans instead of
// committing, at most three times in a row, so a burst is planned together. Work
// announced waiting makes a pass at once when the policy can serve it; one it cannot
// serve neither makes a pass nor delays the next interval's.
class DeviceSchedulerActive : public DeviceSchedulerBase {
public:
    static constexpr int kDefaultScheduleIntervalMs = 5000;
    static constexpr int kMaxDeferredPasses = 3;

    ~DeviceSchedulerActive() override;

    // A positive value becomes the interval; others are refused with a WARN line.
    void setScheduleInterval(int milliseconds) override;
    int getScheduleInterval() const { return m_scheduleInterval.load(); }

protected:
    DeviceSchedulerActive(std::string name, GraphManagerPort& graphManager, const ServiceConfigParser& config);

    // Plans the pass's operations into m_operations; true when the pass is to be
    // committed.
    virtual bool mapResource() = 0;
    // Drops a plan that is not committed, so that no later commit runs it.
    virtual void cleanupOperations() = 0;
    // Whether the work in m_workWaiting is worth a pass before the interval is up.
    virtual bool servesWaitingWork() { return true; }

    void run() override;

private:
    std::atomic<int> m_scheduleInterval{kDefaultScheduleIntervalMs};
};

} // namespace vexa
