/*
 * Plans one pass of the policy that puts each graph on all workers. Pending unloads go to every
 * committed worker, and unplugged workers get a plug-out. Pending loads also go to every committed
 * worker, and each worker joining in the pass loads every graph in m_sgadGraphs. Unloads leave
 * that set and loads enter it, with the graph's SGAD flag set to match. Because loads enter the
 * set before joining workers are served, a new graph reaches both kinds of worker in one pass.
 */
#include "service/src/device/placement/DeviceSchedulerSGAD.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/WorkThread.h"
#include "utils/Log.h"

#include <utility>

namespace vexa {

DeviceSchedulerSGAD::DeviceSchedulerSGAD(std::string name, GraphManagerPort& graphManager,
                                         const ServiceConfigParser& config)
    : DeviceSchedulerLazy(std::move(name), graphManager, config)
{
}

DeviceSchedulerSGAD::~DeviceSchedulerSGAD() { stopThread(); }

void DeviceSchedulerSGAD::planLoad(VexaGraph* graph, WorkThread* worker)
{
    LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW LoadGraphOperation(graph=%s worker=%s)", graph->getName(),
                 worker->getName());
    // Priority is always 0 under this policy.
    if (auto operation = LoadGraphOperation::create(graph, worker, 0))
        m_operations.push_back(operation);
}

bool DeviceSchedulerSGAD::mapResource()
{
    for (const auto& entry : m_pendingUnloads) {
        VexaGraph* graph = entry.first;
        // Sent to each committed worker whether or not it holds the graph.
        for (WorkThread* worker : m_workers) {
            LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW UnloadGraphOperation(graph=%s worker=%s)",
                         graph->getName(), worker->getName());
            if (auto operation = UnloadGraphOperation::create(graph, worker, false))
                m_operations.push_back(operation);
        }
        // Unloads run before loads, so a graph unloaded and loaded again in one batch ends up in
        // the set.
        graph->setSGAD(false);
        m_sgadGraphs.erase(graph);
    }
    for (WorkThread* worker : m_removedWorkers) {
        if (auto operation = PlugoutWorkerOperation::create(worker))
            m_operations.push_back(operation);
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
    }
    // Workers that join in this pass count: a graph that comes with its first workers
    // is placed on them below, not refused for want of a committed one.
    bool joining = false;
    for (WorkThread* worker : m_addedWorkers)
        joining = joining || (m_removedWorkers.count(worker) == 0 && worker->isActive());
    // With no committed and no joining worker, pending loads are neither placed nor remembered.
    if (!m_workers.empty() || joining) {
        for (const auto& entry : m_pendingLoads) {
            for (WorkThread* worker : m_workers)
                planLoad(entry.first, worker);
            entry.first->setSGAD(true);
            m_sgadGraphs.insert(entry.first);
        }
    }
    for (WorkThread* worker : m_addedWorkers) {
        // Unplugged in the same pass, or its device never opened: it never joins.
        if (m_removedWorkers.count(worker) != 0 || !worker->isActive())
            continue;
        // A graph loaded in this same pass is already in the set, so a joining worker gets it
        // here.
        for (VexaGraph* graph : m_sgadGraphs)
            planLoad(graph, worker);
    }
    // Always true, so every pass is committed.
    return true;
}

bool DeviceSchedulerSGAD::releaseGraphMapping(VexaGraph* graph)
{
    // Only forgets the graph; no unload is planned and its SGAD flag is left as it is.
    m_sgadGraphs.erase(graph);
    return true;
}

} // namespace vexa
