/*
 * Runs the pass loop shared by the lazy policies. After each wake-up it pulls and stores the
 * change requests, rebuilds the idle-worker and graph-holder maps, and lets the subclass's
 * mapResource plan operations. These are committed, and cleanupOperations called, only when
 * mapResource returns true.
 */
#include "service/src/device/placement/DeviceSchedulerLazy.h"

#include "service/src/device/worker/WorkThread.h"

#include <utility>

namespace vexa {

DeviceSchedulerLazy::DeviceSchedulerLazy(std::string name, GraphManagerPort& graphManager,
                                         const ServiceConfigParser& config)
    : DeviceSchedulerBase(std::move(name), graphManager, config)
{
}

DeviceSchedulerLazy::~DeviceSchedulerLazy() { stopThread(); }

void DeviceSchedulerLazy::cleanupOperations() {}

void DeviceSchedulerLazy::refreshWorkerMaps()
{
    // Rebuilt from scratch, so a worker taken from the idle pool in one pass is offered again in
    // the next if it still holds no graph.
    m_idleWorkers.clear();
    m_graphWorkers.clear();
    // A worker added and removed in the same pass is already unplugged; one whose
    // device did not open never joins.
    for (WorkThread* worker : m_addedWorkers) {
        if (m_removedWorkers.count(worker) == 0 && worker->isActive())
            m_idleWorkers.insert(worker);
    }
    for (WorkThread* worker : m_workers) {
        if (m_removedWorkers.count(worker) != 0)
            continue;
        // Unplugged workers are skipped, so their graphs appear under no worker.
        const std::set<VexaGraph*> graphs = worker->getLoadedGraphs();
        if (graphs.empty()) {
            m_idleWorkers.insert(worker);
            continue;
        }
        for (VexaGraph* graph : graphs)
            m_graphWorkers[graph].push_back(worker);
    }
}

WorkThread* DeviceSchedulerLazy::takeIdleWorker(VexaGraph* graph)
{
    for (auto it = m_idleWorkers.begin(); it != m_idleWorkers.end(); ++it) {
        WorkThread* worker = *it;
        // Without a graph no memory check is made.
        if (graph != nullptr && hadNoMemoryFor(graph, worker))
            continue;
        m_idleWorkers.erase(it);
        return worker;
    }
    return nullptr;
}

void DeviceSchedulerLazy::run()
{
    nameThread();
    while (!waitForRequests(0)) {
        fetchChangeRequests();
        storeChangeRequests();
        refreshWorkerMaps();
        // A false return skips both commit and cleanup for this pass.
        if (mapResource()) {
            commitChangeOperation();
            cleanupOperations();
        }
    }
}

} // namespace vexa
