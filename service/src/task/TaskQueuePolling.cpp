/*
 * Keeps one FIFO list per client id in an ordered map and serves them in turn. A cursor marks
 * where the next pop starts. Each pop takes from the first non-empty list at or after the cursor,
 * wrapping round, then moves the cursor one entry past it. Removed tasks and those left at
 * teardown go to the sink under the queue's mutex.
 */
#include "service/src/task/TaskQueuePolling.h"

#include "service/src/core/VexaTask.h"

#include <algorithm>

namespace vexa {

TaskQueuePolling::~TaskQueuePolling()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clients in ascending id, each list front to back, all under the mutex.
    for (auto& entry : m_clients) {
        for (VexaTask* task : entry.second)
            m_sink.onTaskDropped(task);
    }
    m_clients.clear();
}

bool TaskQueuePolling::push(VexaTask* task, bool front)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] makes an empty list for a client not seen before; the entry stays even once
    // emptied.
    std::list<VexaTask*>& list = m_clients[task->getClientId()];
    if (front)
        list.push_front(task);
    else
        list.push_back(task);
    // With a single client the cursor must point at it: begin() is that entry. A push that adds a
    // second client leaves the cursor where it is.
    if (m_clients.size() == 1)
        m_cursor = m_clients.begin();
    task->setState(VEXA_TASK_QUEUED);
    return true;
}

VexaTask* TaskQueuePolling::pop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clients.empty())
        return nullptr;
    // Scans [from, to) for the first non-empty list and moves the cursor just past it, wrapping to
    // begin. Example: clients 1, 2 and 3 with the cursor at 2: pops serve 2, then 3, then 1, as
    // the cursor wraps.
    auto serve = [this](ClientLists::iterator from, ClientLists::iterator to) -> VexaTask* {
        for (auto it = from; it != to; ++it) {
            if (it->second.empty())
                continue;
            VexaTask* task = it->second.front();
            it->second.pop_front();
            m_cursor = std::next(it);
            if (m_cursor == m_clients.end())
                m_cursor = m_clients.begin();
            return task;
        }
        return nullptr;
    };
    // Two passes, cursor to end, then begin to cursor, cover every client once; null only when all
    // lists are empty.
    VexaTask* task = serve(m_cursor, m_clients.end());
    if (task == nullptr)
        task = serve(m_clients.begin(), m_cursor);
    return task;
}

bool TaskQueuePolling::remove(VexaTask* task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The client's list is searched alone, so a task is found only under the client id it was
    // pushed with.
    auto entry = m_clients.find(task->getClientId());
    if (entry == m_clients.end())
        return false;
    auto it = std::find(entry->second.begin(), entry->second.end(), task);
    if (it == entry->second.end())
        return false;
    entry->second.erase(it);
    m_sink.onTaskDropped(task);
    return true;
}

bool TaskQueuePolling::removeTasksOfClient(uint64_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto entry = m_clients.find(clientId);
    if (entry == m_clients.end())
        return false;
    // The cursor is moved off the entry before erase, which would leave it dangling; it wraps to
    // begin.
    if (m_cursor == entry) {
        m_cursor = std::next(entry);
        if (m_cursor == m_clients.end())
            m_cursor = m_clients.begin();
    }
    for (VexaTask* task : entry->second)
        m_sink.onTaskDropped(task);
    m_clients.erase(entry);
    // An empty map puts the cursor back at end(), the value push expects to replace.
    if (m_clients.empty())
        m_cursor = m_clients.end();
    return true;
}

std::string TaskQueuePolling::snapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = "WaitingTasks(numClients=" + std::to_string(m_clients.size()) +
                       " numTasks=" + std::to_string(sizeUnlocked()) + "):\n";
    for (const auto& entry : m_clients) {
        text += "     TaskQueue for client(id:" + std::to_string(entry.first) + ") (numTasks=" +
                std::to_string(entry.second.size()) + "):\n";
        size_t index = 0;
        for (const VexaTask* task : entry.second)
            text += taskLine(task, index++, 7);
    }
    return text;
}

uint64_t TaskQueuePolling::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sizeUnlocked();
}

uint64_t TaskQueuePolling::sizeUnlocked() const
{
    // Sums every client's list, so the cost grows with the number of clients.
    uint64_t total = 0;
    for (const auto& entry : m_clients)
        total += entry.second.size();
    return total;
}

} // namespace vexa
