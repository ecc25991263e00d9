#pragma once

namespace vexa {

class VexaGraph;
class VexaTask;

// The task manager as the task scheduler reaches it. The task manager implements it;
// tests put their own in its place. Every call posts and returns at once.
class TaskSchedulingPort {
public:
    virtual ~TaskSchedulingPort() = default;

    // ok false: the task was refused; it was handed nowhere else.
    virtual void enqueueScheduleTaskDone(VexaTask* task, bool ok) = 0;
    virtual void enqueueRescheduleTaskDone(VexaTask* task, bool ok) = 0;
    // Answers a cancel: removed tells whether the task was taken out of its queue.
    virtual void enqueueDescheduleTaskDone(VexaTask* task, bool removed) = 0;
    // The graph's queue and waiting workers are gone.
    virtual void enqueueDescheduleGraphDone(VexaGraph* graph) = 0;
    virtual void enqueueDestroyTask(VexaTask* task) = 0;
};

} // namespace vexa
