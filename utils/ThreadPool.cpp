#include "utils/ThreadPool.h"

#include "utils/ErrorReport.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace vexa {

namespace {
// The ring's first size; it doubles from there.
constexpr size_t kFirstRingSize = 16;

// The pool whose task this thread is running, if any.
thread_local const ThreadPool* t_runningPool = nullptr;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

ThreadPool::ThreadPool(std::string name, uint64_t threadCount, uint64_t maxTasks,
                       std::chrono::microseconds spin)
    : m_name(std::move(name)), m_maxTasks(maxTasks), m_threadCount(threadCount), m_spin(spin)
{
    try {
        m_threads.reserve(threadCount);
        for (uint64_t i = 0; i < threadCount; ++i) {
            m_threads.emplace_back(&ThreadPool::workerLoop, this, i);
            m_threadIds.push_back(m_threads.back().get_id());
        }
    } catch (...) {
        // Joinable threads left in m_threads would terminate the process.
        stop();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    stop();
}

void ThreadPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_notEmpty.notify_all();
    // Producers waiting for room fail now rather than hang on a pool that is going away.
    m_notFull.notify_all();
    for (std::thread& t : m_threads)
        if (t.joinable())
            t.join();
    // A producer whose task already ran may still be in its wake-up call.
    while (m_waking.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

bool ThreadPool::isWorkerThread() const
{
    return std::find(m_threadIds.begin(), m_threadIds.end(), std::this_thread::get_id()) != m_threadIds.end();
}

bool ThreadPool::isAsleep() const
{
    // The queue first: a worker counts itself awake before it empties the queue, so an
    // empty queue read here and then every worker asleep means the last task has run.
    return m_queued.load(std::memory_order_acquire) == 0 &&
           m_sleeping.load(std::memory_order_acquire) == m_threadCount;
}

bool ThreadPool::callerHasWorkWaiting()
{
    return t_runningPool != nullptr && t_runningPool->queued() != 0;
}

void ThreadPool::refuseEmptyTask() const
{
    CR_ASSERT_THROW(false, "empty task pushed to pool ", m_name);
    throw std::runtime_error("empty task");
}

void ThreadPool::reserveSlotUnlocked()
{
    if (m_count < m_ring.size())
        return;
    size_t grown = std::max<size_t>(kFirstRingSize, m_ring.size() * 2);
    // Up to the bound while under it; past the bound one doubling at a time.
    if (m_count < m_maxTasks)
        grown = static_cast<size_t>(std::min<uint64_t>(grown, m_maxTasks));
    std::vector<Job> ring(grown);
    for (uint64_t i = 0; i < m_count; ++i)
        ring[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
    m_ring.swap(ring);
    m_head = 0;
}

bool ThreadPool::pushJob(Job job, bool front, Room room)
{
    if (t_runningPool == this)
        room = Room::Ignore;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (room == Room::Refuse && (m_stop || m_count >= m_maxTasks))
            return false;
        while (room == Room::Wait && !m_stop && m_count >= m_maxTasks) {
            ++m_fullWaiters;
            m_notFull.wait(lock);
            --m_fullWaiters;
        }
        if (m_stop)
            throw std::runtime_error("failed to enqueue, threadPool is stopped");
        reserveSlotUnlocked();
        const size_t size = m_ring.size();
        if (front) {
            m_head = (m_head + size - 1) % size;
            m_ring[m_head] = std::move(job);
        } else {
            m_ring[(m_head + m_count) % size] = std::move(job);
        }
        ++m_count;
        m_queued.store(m_count, std::memory_order_release);
        // Only a sleeping worker needs the call, and only one not called yet; a busy or
        // spinning one finds the task.
        wake = m_idleCount > m_wakesPending;
        if (wake) {
            ++m_wakesPending;
            m_waking.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Signalled after the unlock, so the woken worker does not block on the mutex at
    // once; m_waking keeps the pool alive until the call has returned.
    if (wake) {
        m_notEmpty.notify_one();
        m_waking.fetch_sub(1, std::memory_order_release);
    }
    return true;
}

void ThreadPool::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A worker called for a job still counts as idle until it wakes: the queue says more
    // while any worker is left to take it.
    while (m_idleCount + m_exitedCount != m_threadCount || (m_count != 0 && m_exitedCount != m_threadCount))
        m_stateChanged.wait_for(lock, std::chrono::seconds(1));
}

bool ThreadPool::spinForWork() const
{
    if (m_spin.count() <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + m_spin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (m_queued.load(std::memory_order_acquire) != 0)
                return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

void ThreadPool::workerLoop(uint64_t index)
{
    const std::string threadName = m_name + "T" + std::to_string(index);
    setThreadName(threadName);
    recordThreadName(threadName);
    t_runningPool = this;

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_stop && m_count == 0 && m_spin.count() > 0) {
            lock.unlock();
            spinForWork();
            lock.lock();
        }
        while (!m_stop && m_count == 0) {
            ++m_idleCount;
            m_sleeping.store(m_idleCount, std::memory_order_release);
            m_stateChanged.notify_one();
            m_notEmpty.wait(lock);
            --m_idleCount;
            m_sleeping.store(m_idleCount, std::memory_order_release);
            if (m_wakesPending > 0)
                --m_wakesPending;
        }
        if (m_count == 0) { // stopped and drained
            ++m_exitedCount;
            m_stateChanged.notify_one();
            return;
        }
        Job job = std::move(m_ring[m_head]);
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        m_queued.store(m_count, std::memory_order_release);
        const bool producerWaits = m_fullWaiters > 0;
        lock.unlock();
        if (producerWaits)
            m_notFull.notify_one();
        try {
            job();
        } catch (const std::exception& e) {
            // Only raw pushes get here; enqueue keeps exceptions in the future.
            LOG_ERROR("task of pool %s threw: %s", m_name, e.what());
        } catch (...) {
            LOG_ERROR("task of pool %s threw a non-standard exception", m_name);
        }
        job.reset(); // captures die before the next wait, not under the lock
        lock.lock();
    }
}

} // namespace vexa
