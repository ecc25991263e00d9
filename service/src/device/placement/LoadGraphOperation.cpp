/*
 * Wraps one graph load as a scheduler step: create checks the pointers, operation posts the load
 * to the work thread and keeps its future, and wait blocks on that future and stores its code as
 * the outcome. Both pointers are dereferenced by operation and wait, so they must outlive the
 * operation.
 */
#include "service/src/device/placement/LoadGraphOperation.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/worker/WorkThread.h"
#include "utils/Log.h"

namespace vexa {

std::shared_ptr<StatusChangeOperation> LoadGraphOperation::create(VexaGraph* graph,
                                                                  WorkThread* workThread,
                                                                  int runtimePriority,
                                                                  const ServiceConfigParser& config)
{
    if (graph == nullptr || workThread == nullptr) {
        LOG_ERROR("Forbid nullptr as input parameter");
        return nullptr;
    }
    // The constructor is protected, so make_shared cannot reach it; the raw new is wrapped at
    // once.
    return std::shared_ptr<StatusChangeOperation>(
        new LoadGraphOperation(graph, workThread, runtimePriority, config));
}

LoadGraphOperation::LoadGraphOperation(VexaGraph* graph, WorkThread* workThread,
                                       int runtimePriority, const ServiceConfigParser& config)
    : StatusChangeOperation(config),
      m_graph(graph),
      m_workThread(workThread),
      m_runtimePriority(runtimePriority)
{
}

void LoadGraphOperation::operation()
{
    LOG_PROC(m_logSwitch, "load [%s] to [%s]", m_graph->getName(), m_workThread->getName());
    m_future = m_workThread->loadGraph(m_graph, m_runtimePriority);
}

void LoadGraphOperation::wait()
{
    // Before operation there is no future, and after a first wait get has emptied it, so wait
    // returns early and the code keeps its last value.
    if (!m_future.valid())
        return;
    LOG_PROC(m_logSwitch, "wait load [%s] to [%s] done", m_graph->getName(),
             m_workThread->getName());
    m_retCode = m_future.get();
    LOG_PROC(m_logSwitch, "load [%s] to [%s] done, retCode=%d", m_graph->getName(),
             m_workThread->getName(), m_retCode);
}

bool LoadGraphOperation::match(VexaGraph* graph, StatusChangeRequestType type) const
{
    return type == LOAD_GRAPH && graph == m_graph;
}

} // namespace vexa
