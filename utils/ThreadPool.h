#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa {

// Named workers over one bounded FIFO; a producer that finds the queue full waits
// for room, which is the back-pressure between components. Destruction drains the
// queue before the workers exit.
// Thread-safety: m_mutex guards the stop flag, the queue and the counters; tasks
// run on the workers with it released. Any thread may push, none of the pool's own
// workers may destroy it.
class ThreadPool {
public:
    using Task = std::function<void()>;

    // Starts the workers; a worker that cannot be started makes it throw
    // std::system_error after the ones already started were stopped and joined.
    ThreadPool(std::string name, uint64_t threadCount, uint64_t maxTasks);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Blocks while the queue is full; throws std::runtime_error once the pool is
    // stopped. front puts the task ahead of every queued one.
    void push(const Task& task, bool front);

    // Runs f on a worker; its result or exception lands in the future. Blocks and
    // throws as push does, in which case f is dropped unrun.
    template <typename F>
    std::future<std::invoke_result_t<std::decay_t<F>&>> enqueue(F&& f)
    {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        // packaged_task is move-only; sharing it keeps the queued closure copyable.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        std::future<R> result = task->get_future();
        pushTask([task]() { (*task)(); }, false);
        return result;
    }

    // Returns once every worker waits for work or has exited; the queue is not looked at.
    void waitIdle();

private:
    void pushTask(Task task, bool front);
    void workerLoop(uint64_t index);
    void stopAndJoin();

    std::mutex m_mutex;
    std::string m_name;
    bool m_stop = false;
    std::condition_variable m_stateChanged;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<Task> m_tasks;
    uint64_t m_maxTasks;
    std::vector<std::thread> m_threads;
    uint64_t m_threadCount;
    uint64_t m_idleCount = 0;
    uint64_t m_exitedCount = 0;
};

} // namespace vexa
