#include "utils/ThreadPool.h"

#include "utils/ErrorReport.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <exception>
#include <stdexcept>

namespace vexa {

ThreadPool::ThreadPool(std::string name, uint64_t threadCount, uint64_t maxTasks)
    : m_name(std::move(name)), m_maxTasks(maxTasks), m_threadCount(threadCount)
{
    try {
        m_threads.reserve(threadCount);
        for (uint64_t i = 0; i < threadCount; ++i)
            m_threads.emplace_back(&ThreadPool::workerLoop, this, i);
    } catch (...) {
        // Joinable threads left in m_threads would terminate the process.
        stopAndJoin();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    stopAndJoin();
}

void ThreadPool::stopAndJoin()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_notEmpty.notify_all();
    // Producers waiting for room fail now rather than hang on a pool that is going away.
    m_notFull.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void ThreadPool::push(const Task& task, bool front)
{
    CR_ASSERT_THROW(static_cast<bool>(task), "empty task pushed to pool ", m_name);
    pushTask(task, front);
}

void ThreadPool::pushTask(Task task, bool front)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_notFull.wait(lock, [this] { return m_stop || m_tasks.size() < m_maxTasks; });
    if (m_stop)
        throw std::runtime_error("failed to enqueue, threadPool is stopped");
    if (front)
        m_tasks.push_front(std::move(task));
    else
        m_tasks.push_back(std::move(task));
    // Under the lock: once the task is taken, the pool may be destroyed by anyone who
    // saw it run, and a signal after unlocking would touch a destroyed condition.
    m_notEmpty.notify_one();
}

void ThreadPool::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_idleCount + m_exitedCount != m_threadCount)
        m_stateChanged.wait_for(lock, std::chrono::seconds(1));
}

void ThreadPool::workerLoop(uint64_t index)
{
    const std::string threadName = m_name + "T" + std::to_string(index);
    setThreadName(threadName);
    recordThreadName(threadName);

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        while (!m_stop && m_tasks.empty()) {
            ++m_idleCount;
            m_stateChanged.notify_one();
            m_notEmpty.wait(lock);
            --m_idleCount;
        }
        if (m_tasks.empty()) { // stopped and drained
            ++m_exitedCount;
            m_stateChanged.notify_one();
            return;
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        m_notFull.notify_one();
        try {
            task();
        } catch (const std::exception& e) {
            // Only raw pushes get here; enqueue keeps exceptions in the future.
            LOG_ERROR("task of pool %s threw: %s", m_name, e.what());
        } catch (...) {
            LOG_ERROR("task of pool %s threw a non-standard exception", m_name);
        }
        task = nullptr; // captures die before the next wait, not under the lock
        lock.lock();
    }
}

} // namespace vexa
