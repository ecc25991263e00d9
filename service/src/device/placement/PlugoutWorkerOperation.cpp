/*
 * Unplugs a worker. operation posts an unload, without keeping the graph cached, for each graph
 * the work thread reports as loaded, and keeps each future by graph. wait drains those futures and
 * discards their codes. Only then does it ask the device manager creator to remove the work
 * thread, so the removal does not overlap an unload this operation posted.
 */
#include "service/src/device/placement/PlugoutWorkerOperation.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "utils/Log.h"

namespace vexa {

std::shared_ptr<StatusChangeOperation> PlugoutWorkerOperation::create(
    WorkThread* workThread, const ServiceConfigParser& config)
{
    if (workThread == nullptr) {
        LOG_ERROR("Forbid nullptr as input parameter");
        return nullptr;
    }
    return std::shared_ptr<StatusChangeOperation>(new PlugoutWorkerOperation(workThread, config));
}

PlugoutWorkerOperation::PlugoutWorkerOperation(WorkThread* workThread,
                                               const ServiceConfigParser& config)
    : StatusChangeOperation(config), m_workThread(workThread)
{
}

void PlugoutWorkerOperation::operation()
{
    for (VexaGraph* graph : m_workThread->getLoadedGraphs()) {
        LOG_PROC(m_logSwitch, "unload [%s] from reset device [%s]", graph->getName(),
                 m_workThread->getName());
        // Keyed by graph, so wait can name each graph in its log.
        m_futures[graph] = m_workThread->unloadGraph(graph, false);
    }
}

void PlugoutWorkerOperation::wait()
{
    for (auto& kv : m_futures) {
        LOG_PROC(m_logSwitch, "wait unload [%s] from reset device [%s] done", kv.first->getName(),
                 m_workThread->getName());
        // An unload that gave back an empty future is skipped instead of waited on.
        if (kv.second.valid())
            kv.second.get();
    }
    LOG_PROC(m_logSwitch, "tell DM to delete reset device [%s]", m_workThread->getName());
    m_workThread->getPorts().deviceManagerCreator->enqueueRemoveWorkerDone(m_workThread);
}

} // namespace vexa
