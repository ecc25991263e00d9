#include "service/src/device/placement/DeviceSchedulerActive.h"

#include "utils/Log.h"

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
    if (milliseconds <= 0) {
        LOG_WARN("Warn: invalid scheduleInterval %d.", milliseconds);
        return;
    }
    m_scheduleInterval = milliseconds;
}

void DeviceSchedulerActive::run()
{
    nameThread();
    // Counts deferred passes; only a forced commit resets it.
    int deferred = 0;
    while (!waitForRequests(m_scheduleInterval.load())) {
        fetchChangeRequests();
        storeChangeRequests();
        if (!mapResource()) {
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
