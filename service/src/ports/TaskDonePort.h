#pragma once

#include <cstdint>

namespace vexa {

class VexaTask;

// The task manager as the result dispatcher reaches it once a task's answers are
// out. The task manager implements it; tests put their own in its place.
class TaskDonePort {
public:
    virtual ~TaskDonePort() = default;

    // Posts the task's deletion and returns at once.
    virtual void enqueueDestroyTask(VexaTask* task) = 0;
    // The create-task response no longer touches the task, sent or not.
    virtual void createTaskResponseDone(VexaTask* task) = 0;
    // The task-done event of the task was written (or could not be).
    virtual void finishTaskTrace(uint64_t taskId) = 0;
};

} // namespace vexa
