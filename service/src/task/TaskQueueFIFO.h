#pragma once

#include "service/src/task/TaskQueueBase.h"

#include <list>
#include <mutex>

namespace vexa {

// Hands tasks out strictly in arrival order (a task pushed to the front comes next).
// m_mutex guards the list for the whole of every operation.
class TaskQueueFIFO : public TaskQueueBase {
public:
    explicit TaskQueueFIFO(DroppedTaskSink& sink) : m_sink(sink) {}
    // Hands every queued task to the sink, front to back.
    ~TaskQueueFIFO() override;

    bool push(VexaTask* task, bool front) override;
    VexaTask* pop() override;
    bool removeTasksOfClient(uint64_t clientId) override;
    bool remove(VexaTask* task) override;
    std::string snapshot() override;
    uint64_t size() override;

private:
    DroppedTaskSink& m_sink;
    std::mutex m_mutex;
    std::list<VexaTask*> m_tasks; // front: next to be handed out
};

} // namespace vexa
