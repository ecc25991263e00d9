#pragma once

#include <string>

namespace vexa {

class VexaGraph;
class VexaTask;
class WorkThread;

// The work threads as the task scheduler reaches them; the scheduler keeps only
// their pointers. The daemon's implementation calls the work thread itself; tests
// put their own in its place.
class WorkThreadPort {
public:
    virtual ~WorkThreadPort() = default;

    // Hands the task to the worker's slave worker for its graph; a worker that cannot
    // run it gives it back to the task manager.
    virtual void infer(WorkThread* worker, VexaTask* task) = 0;
    // The graph's priority on the worker, -1 when the graph is not loaded there.
    virtual int getRuntimePriority(WorkThread* worker, VexaGraph* graph) = 0;
    // Releases the slave worker that waits until no more tasks of the graph come.
    virtual void notifyDescheduleWorkerDone(WorkThread* worker, VexaGraph* graph) = 0;
    virtual std::string getName(WorkThread* worker) = 0;
};

} // namespace vexa
