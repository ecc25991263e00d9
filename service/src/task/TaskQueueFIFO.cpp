/*
 * Holds a graph's waiting tasks in one list under one mutex: push appends, or prepends for a task
 * put first, and pop takes the front. Tasks that leave the list by removal or teardown go to the
 * sink while the mutex is held.
 */
#include "service/src/task/TaskQueueFIFO.h"

#include "service/src/core/VexaTask.h"

#include <algorithm>

namespace vexa {

TaskQueueFIFO::~TaskQueueFIFO()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every task still listed goes to the sink under the mutex, in list order; none is deleted
    // here.
    for (VexaTask* task : m_tasks)
        m_sink.onTaskDropped(task);
    m_tasks.clear();
}

bool TaskQueueFIFO::push(VexaTask* task, bool front)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (front)
        m_tasks.push_front(task);
    else
        m_tasks.push_back(task);
    // The state is set only after the task is in the list, with the mutex still held.
    task->setState(VEXA_TASK_QUEUED);
    return true;
}

VexaTask* TaskQueueFIFO::pop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty queue answers null; pop leaves the task's state as it is.
    if (m_tasks.empty())
        return nullptr;
    VexaTask* task = m_tasks.front();
    m_tasks.pop_front();
    return task;
}

bool TaskQueueFIFO::remove(VexaTask* task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A linear search; a task not found here is left alone and false is returned.
    auto it = std::find(m_tasks.begin(), m_tasks.end(), task);
    if (it == m_tasks.end())
        return false;
    m_tasks.erase(it);
    m_sink.onTaskDropped(task);
    return true;
}

bool TaskQueueFIFO::removeTasksOfClient(uint64_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        if ((*it)->getClientId() == clientId) {
            VexaTask* task = *it;
            // erase returns the next element, so the loop goes on without a stale iterator.
            it = m_tasks.erase(it);
            m_sink.onTaskDropped(task);
        } else {
            ++it;
        }
    }
    // True even when no task of the client was queued.
    return true;
}

std::string TaskQueueFIFO::snapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = "WaitingTasks(count=" + std::to_string(m_tasks.size()) + "):\n";
    size_t index = 0;
    for (const VexaTask* task : m_tasks)
        text += taskLine(task, index++, 5);
    return text;
}

uint64_t TaskQueueFIFO::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

} // namespace vexa
