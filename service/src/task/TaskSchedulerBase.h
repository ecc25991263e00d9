#pragma once

#include "utils/ThreadPool.h"

#include <memory>
#include <string>
#include <vector>

namespace vexa {

class TaskQueueBase;
class VexaGraph;
class VexaTask;
class WorkThread;

// Matches waiting tasks with free workers of their graph. Task-side jobs run on
// "TS.TaskSche", worker-side and removal jobs on "TS.WorkSche"; each enqueue call
// posts the operation of the same name and returns at once. The task manager calls
// scheduleWorker itself on the asking worker's thread, and scheduleTask on its own
// pool, the one thread that makes tasks; rescheduled tasks still come on "TS.TaskSche". Owned by the task manager, its
// only caller; the pools' own state is theirs.
class TaskSchedulerBase {
public:
    explicit TaskSchedulerBase(std::string name);
    virtual ~TaskSchedulerBase();
    TaskSchedulerBase(const TaskSchedulerBase&) = delete;
    TaskSchedulerBase& operator=(const TaskSchedulerBase&) = delete;

    const std::string& getName() const { return m_name; }

    void enqueueScheduleTask(VexaTask* task);
    void enqueueRescheduleTask(VexaTask* task);
    void enqueueScheduleWorker(WorkThread* worker, VexaGraph* graph, int count);
    void enqueueDescheduleTask(VexaTask* task);
    void enqueueDescheduleWorker(WorkThread* worker, VexaGraph* graph);
    void enqueueDescheduleGraph(VexaGraph* graph);

    // A new task: accept or refuse it, then hand it to an idle worker or queue it.
    virtual void scheduleTask(VexaTask* task) = 0;
    // A task a worker gave back: it goes first among its graph's waiting tasks.
    virtual void rescheduleTask(VexaTask* task) = 0;
    // The worker can take count more tasks of the graph: it gets as many waiting ones
    // as there are, in one go, and waits for the rest.
    virtual void scheduleWorker(WorkThread* worker, VexaGraph* graph, int count) = 0;
    // Takes the task out of its queue when it still waits there.
    virtual void descheduleTask(VexaTask* task) = 0;
    virtual void descheduleWorker(WorkThread* worker, VexaGraph* graph) = 0;
    // Drops the graph's queue and waiting workers.
    virtual void descheduleGraph(VexaGraph* graph) = 0;
    // On the caller's thread: the graph's waiting tasks leave its queue and are the
    // caller's (cancelled ones are destroyed).
    virtual std::vector<VexaTask*> takeWaitingTasks(VexaGraph* graph) = 0;
    // On the caller's thread: the client's waiting tasks of the graph leave its queue
    // for destruction.
    virtual void dropWaitingTasksOfClient(VexaGraph* graph, uint64_t clientId) = 0;

protected:
    // Runs every job still queued and stops both pools. A derived destructor calls it
    // before its own state goes, since the jobs run its operations; no enqueue may
    // follow.
    void stopPools();

private:
    const std::string m_name;
    std::unique_ptr<ThreadPool> m_taskPool;
    std::unique_ptr<ThreadPool> m_workPool;
};

} // namespace vexa
