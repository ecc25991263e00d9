#pragma once

namespace vexa {

class VexaGraph;
class VexaTask;
class WorkThread;

// The task manager as the device workers reach it. The task manager implements it;
// tests put their own in its place. Every call returns at once.
class TaskManagerPort {
public:
    virtual ~TaskManagerPort() = default;

    // The worker can take count more tasks of the graph; waiting ones are handed to it
    // (WorkThread::infer) on the caller's thread.
    virtual void scheduleWorker(WorkThread* worker, VexaGraph* graph, int count) = 0;
    // Stop sending tasks of the graph to the worker; answered through
    // WorkThread::notifyDescheduleWorkerDone.
    virtual void descheduleWorker(WorkThread* worker, VexaGraph* graph) = 0;
    // A task the worker could not run goes back to be scheduled again.
    virtual void enqueueReturnTask(VexaTask* task) = 0;
    virtual void enqueueDestroyTask(VexaTask* task) = 0;
    // A group was taken apart: the waiting tasks of graphs that reach no device any
    // more are answered with an error.
    virtual void enqueueNotifyGroupGone() = 0;
};

} // namespace vexa
