/*
 * Runs the active scheduler's thread loop: each pass waits for a request or the interval's
 * deadline, fetches and stores requests, lets the policy plan, then commits or drops the plan. The
 * deadline is reset only after a real pass, so skipped waiting work never pushes it back. Commits
 * are deferred while requests keep queuing, up to kMaxDeferredPasses times.
 */
#include "service/src/device/placement/DeviceSchedulerActive.h"

#include "utils/Log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vexa {

DeviceSchedulerActive::DeviceSchedulerActive(std::string name, GraphManagerPort& graphManager,
                                             const ServiceConfigParser& config)
    : DeviceSchedulerBase(std::move(name), graphManager, config)
{
}

DeviceSchedulerActive::~DeviceSchedulerActive() { stopThread(); }

void DeviceSchedulerActive::setScheduleInterval(int milliseconds)
{
    // Zero or negative values are refused; the previous interval stays in force.
    if (milliseconds <= 0) {
        LOG_WARN("Warn: invalid scheduleInterval %d.", milliseconds);
        return;
    }
    m_scheduleInterval = milliseconds;
}

void DeviceSchedulerActive::run()
{
    using Clock = std::chrono::steady_clock;
    nameThread();
    // Counts deferred passes; only a forced commit resets it.
    int deferred = 0;
    Clock::time_point due;
    bool passed = true;
    while (true) {
        // The interval runs from the end of the last pass.
        if (passed)
            due = Clock::now() + std::chrono::milliseconds(m_scheduleInterval.load());
        passed = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        bool retrying = false;
        // At least 1 ms is passed, so an overdue deadline still waits with a limit rather than
        // without expiry.
        if (waitForRequests(static_cast<int>(std::max<int64_t>(1, left)), &retrying))
            break;
        const bool requests = fetchChangeRequests();
        storeChangeRequests();
        // Waiting work the policy would not serve before the deadline: passed stays false, so the
        // deadline is kept.
        if (!requests && !retrying && !m_workWaiting.empty() && Clock::now() < due && !servesWaitingWork()) {
            // Waiting work no device can take up yet: the next pass weighs it as usual.
            m_workWaiting.clear();
            continue;
        }
        passed = true;
        if (!mapResource()) {
            // A plan not to be committed is dropped; passed is already true, so the next interval
            // starts anew.
            cleanupOperations();
            continue;
        }
        if (!hasQueuedRequests()) {
            commitChangeOperation();
        } else if (deferred >= kMaxDeferredPasses) {
            deferred = 0;
            commitChangeOperation();
        } else {
            ++deferred;
            cleanupOperations();
        }
    }
}

} // namespace vexa
