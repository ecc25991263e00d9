#pragma once

#include "service/src/device/placement/DeviceSchedulerBase.h"

#include <map>
#include <vector>

namespace vexa {

// A scheduler that makes a pass only when woken, normally by a request. Its policies
// place from two maps rebuilt at the start of every pass: the workers holding no
// graph, and the workers holding each graph.
class DeviceSchedulerLazy : public DeviceSchedulerBase {
public:
    using GraphWorkers = std::map<VexaGraph*, std::vector<WorkThread*>>;

    ~DeviceSchedulerLazy() override;

protected:
    DeviceSchedulerLazy(std::string name, GraphManagerPort& graphManager, const ServiceConfigParser& config);

    virtual bool mapResource() = 0;
    // Called after every commit; nothing by default.
    virtual void cleanupOperations();

    void refreshWorkerMaps();
    void run() override;
    // Takes the first idle worker out of the idle pool, passing over those that had no
    // memory for the graph when one is given; null when none is left.
    WorkThread* takeIdleWorker(VexaGraph* graph = nullptr);

    WorkerSet m_idleWorkers;
    GraphWorkers m_graphWorkers;
};

} // namespace vexa
