#pragma once

namespace vexa {

class VexaGraph;
class VexaTask;

// The task manager as the task scheduler reaches it. The task manager implements it;
// tests put their own in its place. Every enqueue call posts and returns at once.
class TaskSchedulingPort {
public:
    virtual ~TaskSchedulingPort() = default;

    // ok false: the task was refused; it was handed nowhere else. Runs on the caller's
    // thread: the create-task response is requested before the caller goes on to hand
    // the task to a worker, without a hop through the manager's pool.
    virtual void scheduleTaskDone(VexaTask* task, bool ok) = 0;
    virtual void enqueueRescheduleTaskDone(VexaTask* task, bool ok) = 0;
    // Answers a cancel: removed tells whether the task was taken out of its queue.
    virtual void enqueueDescheduleTaskDone(VexaTask* task, bool removed) = 0;
    // The graph's queue and waiting workers are gone.
    virtual void enqueueDescheduleGraphDone(VexaGraph* graph) = 0;
    virtual void enqueueDestroyTask(VexaTask* task) = 0;
    // The task's graph reaches no device any more: it was queued nowhere, and is
    // answered with an error.
    virtual void enqueueNoDeviceTask(VexaTask* task) = 0;
};

} // namespace vexa
