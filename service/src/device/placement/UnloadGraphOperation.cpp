/*
 * Wraps one graph unload as a scheduler step, the counterpart of the load: operation posts the
 * unload with the keep-cached choice and keeps the future, and wait blocks on it and stores the
 * work thread's code. match pairs it only with UNLOAD_GRAPH requests for the same graph.
 */
#include "service/src/device/placement/UnloadGraphOperation.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/worker/WorkThread.h"
#include "utils/Log.h"

namespace vexa {

std::shared_ptr<StatusChangeOperation> UnloadGraphOperation::create(VexaGraph* graph,
                                                                    WorkThread* workThread,
                                                                    bool keepCached,
                                                                    const ServiceConfigParser& config)
{
    if (graph == nullptr || workThread == nullptr) {
        LOG_ERROR("Forbid nullptr as input parameter");
        return nullptr;
    }
    // Built with new, not make_shared, because the constructor is protected.
    return std::shared_ptr<StatusChangeOperation>(
        new UnloadGraphOperation(graph, workThread, keepCached, config));
}

UnloadGraphOperation::UnloadGraphOperation(VexaGraph* graph, WorkThread* workThread,
                                           bool keepCached, const ServiceConfigParser& config)
    : StatusChangeOperation(config),
      m_keepCached(keepCached),
      m_graph(graph),
      m_workThread(workThread)
{
}

void UnloadGraphOperation::operation()
{
    LOG_PROC(m_logSwitch, "unload [%s] from [%s]", m_graph->getName(), m_workThread->getName());
    m_future = m_workThread->unloadGraph(m_graph, m_keepCached);
}

void UnloadGraphOperation::wait()
{
    // There is no future before operation, and none after a first wait because get empties it, so
    // the code then keeps its last value.
    if (!m_future.valid())
        return;
    LOG_PROC(m_logSwitch, "wait unload [%s] from [%s] done", m_graph->getName(),
             m_workThread->getName());
    m_retCode = m_future.get();
    LOG_PROC(m_logSwitch, "unload [%s] from [%s] done, retCode=%d", m_graph->getName(),
             m_workThread->getName(), m_retCode);
}

bool UnloadGraphOperation::match(VexaGraph* graph, StatusChangeRequestType type) const
{
    return type == UNLOAD_GRAPH && graph == m_graph;
}

} // namespace vexa
