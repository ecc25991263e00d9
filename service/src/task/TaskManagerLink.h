#pragma once

#include "service/src/core/ComponentLink.h"
#include "service/src/ports/ClientDestroyPort.h"
#include "service/src/ports/TaskCancelPort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "service/src/ports/WorkThreadPort.h"
#include "service/src/task/TaskManager.h"

namespace vexa {

// The task manager as the components built before it, or destroyed after it, reach
// it: the device workers, the client manager and the graph manager. A refused call is
// dropped (the task manager deletes the tasks it still has when it goes), except a
// worker's deschedule, which its slave worker waits for: it is answered here, through
// the work threads' port.
class TaskManagerLink : public TaskManagerPort, public ClientDestroyPort, public TaskCancelPort {
public:
    explicit TaskManagerLink(WorkThreadPort& workThreads) : m_workThreads(workThreads) {}

    void attach(TaskManager* target) { m_link.attach(target); }
    void detach() { m_link.detach(); }

    void scheduleWorker(WorkThread* worker, VexaGraph* graph, int count) override
    {
        m_link.call([&](TaskManager& t) { t.scheduleWorker(worker, graph, count); }, [] {});
    }
    void descheduleWorker(WorkThread* worker, VexaGraph* graph) override
    {
        m_link.call([&](TaskManager& t) { t.descheduleWorker(worker, graph); },
                    [&] { m_workThreads.notifyDescheduleWorkerDone(worker, graph); });
    }
    void enqueueReturnTask(VexaTask* task) override
    {
        m_link.call([&](TaskManager& t) { t.enqueueReturnTask(task); }, [] {});
    }
    void enqueueDestroyTask(VexaTask* task) override
    {
        m_link.call([&](TaskManager& t) { t.enqueueDestroyTask(task); }, [] {});
    }
    void enqueueNotifyGroupGone() override
    {
        m_link.call([&](TaskManager& t) { t.enqueueNotifyGroupGone(); }, [] {});
    }
    void enqueueNotifyClientInDestroy(uint64_t clientId) override
    {
        m_link.call([&](TaskManager& t) { t.enqueueNotifyClientInDestroy(clientId); }, [] {});
    }
    void enqueueNotifyGraphInDestroy(VexaGraph* graph) override
    {
        m_link.call([&](TaskManager& t) { t.enqueueNotifyGraphInDestroy(graph); }, [] {});
    }
    void enqueueNotifyClientLeftGraph(uint64_t clientId, VexaGraph* graph) override
    {
        m_link.call([&](TaskManager& t) { t.enqueueNotifyClientLeftGraph(clientId, graph); }, [] {});
    }

private:
    WorkThreadPort& m_workThreads;
    ComponentLink<TaskManager> m_link;
};

} // namespace vexa
