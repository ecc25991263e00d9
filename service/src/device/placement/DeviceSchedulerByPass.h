#pragma once

#include "service/src/device/placement/DeviceSchedulerLazy.h"
#include "service/src/device/placement/RelocationEntry.h"

#include <list>
#include <map>
#include <string>
#include <vector>

namespace vexa {

// Lets clients choose the device: every load names a device tag, each tag is bound to
// one worker (the first idle one when the tag is new), and every graph of the tag is
// loaded there. A load can instead change a graph's runtime priority on its tag's
// worker. Graphs of an unplugged worker are reloaded, with their tag and priority, on
// a new worker as soon as one is idle. Everything here belongs to the scheduler thread.
class DeviceSchedulerByPass : public DeviceSchedulerLazy {
public:
    DeviceSchedulerByPass(std::string name, GraphManagerPort& graphManager,
                          const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    ~DeviceSchedulerByPass() override;

    bool releaseGraphMapping(VexaGraph* graph) override;

protected:
    bool mapResource() override;
    // Drops the relocations that succeeded; failed ones are planned again next pass.
    void cleanupOperations() override;

private:
    void handleUnloadGraph();
    void handleRemoveWorker();
    void handleLoadGraph();
    // The worker bound to the tag, or the first idle worker newly bound to it; null
    // when the tag is unbound and no worker is idle.
    WorkThread* workerForTag(const std::string& tag);
    void unloadFrom(VexaGraph* graph, WorkThread* worker, const char* label, const std::string& value);
    void dropRelocations(VexaGraph* graph, const std::string* tag);

    std::list<RelocationEntry> m_relocations;
    std::map<std::string, WorkThread*> m_deviceTagWorkers;
    std::map<VexaGraph*, std::vector<WorkThread*>> m_plannedWorkers;
};

} // namespace vexa
