/*
 * Turns each pass of the stream scheduler into unload, plug-out and load operations appended to
 * m_operations. mapResource runs its steps in a fixed order. Unloads come first, so the workers
 * they free are idle in this same pass. Next, placed graphs with announced work and no worker
 * become orphans. Then plugged-out workers orphan their graphs, and orphans take idle workers
 * before pending loads get whatever idle workers remain. m_plannedWorkers records only the workers
 * given to new loads in this pass, so releaseGraphMapping can hand them back.
 */
#include "service/src/device/placement/DeviceSchedulerStream.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/WorkThread.h"
#include "utils/Log.h"

#include <utility>

namespace vexa {

DeviceSchedulerStream::DeviceSchedulerStream(std::string name, GraphManagerPort& graphManager,
                                             const ServiceConfigParser& config)
    : DeviceSchedulerLazy(std::move(name), graphManager, config)
{
}

DeviceSchedulerStream::~DeviceSchedulerStream() { stopThread(); }

void DeviceSchedulerStream::setStreamDeviceNumber(uint64_t number) { m_streamDeviceNumber = number; }

bool DeviceSchedulerStream::mapResource()
{
    handleUnloadGraph();
    adoptWaitingGraphs();
    handleRemoveWorker();
    handleLoadGraph();
    return true;
}

void DeviceSchedulerStream::handleUnloadGraph()
{
    for (const auto& entry : m_pendingUnloads) {
        VexaGraph* graph = entry.first;
        // An orphan that goes away must not be reloaded after its unload is answered.
        m_orphanGraphs.erase(graph);
        m_placedGraphs.erase(graph);
        auto holders = m_graphWorkers.find(graph);
        if (holders == m_graphWorkers.end()) {
            LOG_ERROR("Error: cannot find loaded graph %s", graph->getName());
            continue;
        }
        // Every holder goes back to the idle set in this pass, whether or not an unload operation
        // was created for it.
        for (WorkThread* worker : holders->second) {
            LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW UnloadGraphOperation(graph=%s streamId=%s worker=%s)",
                         graph->getName(), graph->getStreamId(), worker->getName());
            if (auto operation = UnloadGraphOperation::create(graph, worker, false))
                m_operations.push_back(operation);
            m_idleWorkers.insert(worker);
        }
        m_graphWorkers.erase(holders);
    }
}

void DeviceSchedulerStream::adoptWaitingGraphs()
{
    // A reload that failed is not repeated by itself; the graph's waiting work asks again.
    for (VexaGraph* graph : m_workWaiting) {
        if (m_placedGraphs.count(graph) != 0 && m_graphWorkers.count(graph) == 0)
            m_orphanGraphs.insert(graph);
    }
}

void DeviceSchedulerStream::planLoad(VexaGraph* graph, WorkThread* worker)
{
    LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW LoadGraphOperation(graph=%s streamId=%s worker=%s)",
                 graph->getName(), graph->getStreamId(), worker->getName());
    if (auto operation = LoadGraphOperation::create(graph, worker, 0))
        m_operations.push_back(operation);
}

void DeviceSchedulerStream::handleRemoveWorker()
{
    for (WorkThread* worker : m_removedWorkers) {
        if (auto operation = PlugoutWorkerOperation::create(worker))
            m_operations.push_back(operation);
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        for (VexaGraph* graph : worker->getLoadedGraphs())
            m_orphanGraphs.insert(graph);
    }
    // Orphans are served before handleLoadGraph runs, so a graph that already had a worker gets
    // the next idle one first; an orphan for which takeIdleWorker returns nullptr stays for a
    // later pass.
    for (auto it = m_orphanGraphs.begin(); it != m_orphanGraphs.end() && !m_idleWorkers.empty();) {
        WorkThread* worker = takeIdleWorker(*it);
        if (worker == nullptr) {
            ++it;
            continue;
        }
        planLoad(*it, worker);
        it = m_orphanGraphs.erase(it);
    }
}

void DeviceSchedulerStream::handleLoadGraph()
{
    // m_plannedWorkers covers this pass only, so releaseGraphMapping can hand back only workers
    // planned in the latest pass.
    m_plannedWorkers.clear();
    for (const auto& entry : m_pendingLoads) {
        if (m_idleWorkers.empty())
            break;
        VexaGraph* graph = entry.first;
        // Each pending load gets at most one worker; a graph that gets nullptr is skipped and not
        // retried in this pass.
        WorkThread* worker = takeIdleWorker(graph);
        if (worker == nullptr)
            continue;
        planLoad(graph, worker);
        worker->setStreamId(graph->getStreamId());
        m_plannedWorkers[graph].push_back(worker);
        m_placedGraphs.insert(graph);
    }
}

// Undoes this pass's planning for the graph: its planned workers become idle again, and it stops
// being an orphan or placed, so no later pass reloads it. Always reports success.
bool DeviceSchedulerStream::releaseGraphMapping(VexaGraph* graph)
{
    auto planned = m_plannedWorkers.find(graph);
    if (planned != m_plannedWorkers.end()) {
        for (WorkThread* worker : planned->second)
            m_idleWorkers.insert(worker);
        m_plannedWorkers.erase(planned);
    }
    m_orphanGraphs.erase(graph);
    m_placedGraphs.erase(graph);
    return true;
}

} // namespace vexa
