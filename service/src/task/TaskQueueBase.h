#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa {

class VexaTask;

// Takes every task that leaves a task queue other than through pop; each is to be
// destroyed. Called with the queue's mutex held, so it must not block.
class DroppedTaskSink {
public:
    virtual ~DroppedTaskSink() = default;
    virtual void onTaskDropped(VexaTask* task) = 0;
};

// The tasks of one graph that wait for a free worker. A queue never deletes a task:
// those that leave it other than through pop go to its sink, and its destruction
// hands every task still queued there.
// Each queue guards its state with its own mutex; the task scheduler calls it with
// the scheduler's mutex held (scheduler, then queue, then task mutex).
class TaskQueueBase {
public:
    virtual ~TaskQueueBase() = default;

    // Stamps the task queued; front puts it ahead of the others. Always true.
    virtual bool push(VexaTask* task, bool front) = 0;
    // The next task, or null when nothing waits.
    virtual VexaTask* pop() = 0;
    virtual bool removeTasksOfClient(uint64_t clientId) = 0;
    // True when the task was queued here; it then goes to the sink.
    virtual bool remove(VexaTask* task) = 0;
    virtual std::string snapshot() = 0;
    virtual uint64_t size() = 0;

protected:
    // "[NN] TaskId=.. Client=.. ClientId=.. TimeToVexaHal=.. TimeToTaskQueue=..\n"
    static std::string taskLine(const VexaTask* task, size_t index, size_t indent);
};

} // namespace vexa
