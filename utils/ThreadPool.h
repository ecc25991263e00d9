#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa {

// Named workers over one bounded FIFO; a producer that finds the queue full waits
// for room, which is the back-pressure between components. The pool's own workers
// never wait for room in its queue: what a task owes its own pool goes in past the
// bound, as nothing else would empty the queue. Destruction drains the queue before
// the workers exit.
// Thread-safety: m_mutex guards the stop flag, the queue and the counters; tasks
// run on the workers with it released. Any thread may push, none of the pool's own
// workers may destroy it.
class ThreadPool {
public:
    using Task = std::function<void()>;

    // The spin of the pools that every task passes. Off: on a shared 8-core host
    // a 50 us spin there cost more CPU per task and more latency than the wake-ups it
    // saved, since the spinning workers outnumber the cores.
    static constexpr std::chrono::microseconds kTaskPathSpin{0};

    // Starts the workers; a worker that cannot be started makes it throw
    // std::system_error after the ones already started were stopped and joined.
    // A worker that runs out of tasks keeps looking for spin before it sleeps: a
    // producer then hands over without a wake-up, which pays on pools that get a
    // task every few microseconds and only burns CPU on the others.
    ThreadPool(std::string name, uint64_t threadCount, uint64_t maxTasks,
               std::chrono::microseconds spin = std::chrono::microseconds(0));
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Blocks while the queue is full; throws std::runtime_error once the pool is
    // stopped. front puts the task ahead of every queued one. The callable is kept
    // in the queue's own slot, so a small one costs no allocation.
    template <typename F>
    void push(F&& task, bool front)
    {
        if constexpr (std::is_constructible_v<bool, const std::decay_t<F>&>) {
            if (!static_cast<bool>(task))
                refuseEmptyTask();
        }
        pushJob(Job(std::forward<F>(task)), front, Room::Wait);
    }

    // Never waits: false when the queue is full or the pool is stopped, and the task is
    // dropped unrun. For a thread that must not wait for any pool, which then refuses
    // the work itself.
    template <typename F>
    bool tryPush(F&& task)
    {
        return pushJob(Job(std::forward<F>(task)), false, Room::Refuse);
    }

    // Never waits and never refuses for want of room: for work whose amount is bounded
    // elsewhere (one per connection, per client), posted by a thread that must not
    // wait. Throws std::runtime_error once the pool is stopped.
    template <typename F>
    void pushPastBound(F&& task)
    {
        pushJob(Job(std::forward<F>(task)), false, Room::Ignore);
    }

    // Runs f on a worker; its result or exception lands in the future. Blocks and
    // throws as push does, in which case f is dropped unrun.
    template <typename F>
    std::future<std::invoke_result_t<std::decay_t<F>&>> enqueue(F&& f)
    {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        // packaged_task is move-only; sharing it keeps the queued closure copyable.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        std::future<R> result = task->get_future();
        pushJob(Job([task]() { (*task)(); }), false, Room::Wait);
        return result;
    }

    // Runs what is queued, then joins the workers; later pushes throw. The destructor
    // does the same. An owner whose pool's own tasks reach the pool through the owner's
    // pointer stops it first, as unique_ptr::reset clears that pointer before the tasks
    // have run. None of the pool's workers may call it.
    void stop();

    // Returns once every worker waits for work or has exited; the queue is not looked at.
    void waitIdle();

    // True on one of the pool's own workers: a job there must not wait for room in
    // its own queue.
    bool isWorkerThread() const;

    // True when every worker waits for work and none is queued: a task pushed now costs
    // a wake-up, and every task pushed before has run.
    bool isAsleep() const;
    // True on a worker of a pool whose queue holds more tasks at this moment: work the
    // caller could do itself is better handed on then.
    static bool callerHasWorkWaiting();

    // Tasks waiting in the queue at this moment.
    uint64_t queued() const { return m_queued.load(std::memory_order_acquire); }

private:
    // A type-erased callable stored in place when it is small enough, else on the heap.
    class Job {
    public:
        Job() = default;
        template <typename F, typename T = std::decay_t<F>,
                  typename = std::enable_if_t<!std::is_same_v<T, Job>>>
        explicit Job(F&& f)
        {
            if constexpr (fitsInPlace<T>()) {
                ::new (static_cast<void*>(m_storage)) T(std::forward<F>(f));
                m_ops = &kInPlaceOps<T>;
            } else {
                *reinterpret_cast<T**>(m_storage) = new T(std::forward<F>(f));
                m_ops = &kHeapOps<T>;
            }
        }
        Job(Job&& other) noexcept { takeFrom(other); }
        Job& operator=(Job&& other) noexcept
        {
            if (this != &other) {
                reset();
                takeFrom(other);
            }
            return *this;
        }
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        ~Job() { reset(); }

        void operator()() { m_ops->invoke(m_storage); }
        void reset()
        {
            if (m_ops != nullptr) {
                m_ops->destroy(m_storage);
                m_ops = nullptr;
            }
        }

    private:
        static constexpr size_t kInPlaceSize = 96;
        struct Ops {
            void (*invoke)(void*);
            void (*relocate)(void* to, void* from); // from is left destroyed
            void (*destroy)(void*);
        };
        template <typename T>
        static constexpr bool fitsInPlace()
        {
            return sizeof(T) <= kInPlaceSize && alignof(T) <= alignof(std::max_align_t) &&
                   std::is_nothrow_move_constructible_v<T>;
        }
        template <typename T>
        static constexpr Ops kInPlaceOps{
            [](void* p) { (*static_cast<T*>(p))(); },
            [](void* to, void* from) {
                ::new (to) T(std::move(*static_cast<T*>(from)));
                static_cast<T*>(from)->~T();
            },
            [](void* p) { static_cast<T*>(p)->~T(); }};
        template <typename T>
        static constexpr Ops kHeapOps{
            [](void* p) { (**static_cast<T**>(p))(); },
            [](void* to, void* from) { *static_cast<T**>(to) = *static_cast<T**>(from); },
            [](void* p) { delete *static_cast<T**>(p); }};

        void takeFrom(Job& other) noexcept
        {
            m_ops = other.m_ops;
            if (m_ops != nullptr)
                m_ops->relocate(m_storage, other.m_storage);
            other.m_ops = nullptr;
        }

        alignas(std::max_align_t) unsigned char m_storage[kInPlaceSize];
        const Ops* m_ops = nullptr;
    };

    // What a producer does when the queue is full (one of the pool's own workers
    // always goes past the bound).
    enum class Room { Wait, Refuse, Ignore };

    [[noreturn]] void refuseEmptyTask() const;
    // False only when Refuse found no room or the pool stopped; Wait and Ignore throw
    // on a stopped pool instead.
    bool pushJob(Job job, bool front, Room room);
    // Under m_mutex: room for one more job in the ring, growing it as needed.
    void reserveSlotUnlocked();
    // Waits up to m_spin for a job to show up; true when one did.
    bool spinForWork() const;
    void workerLoop(uint64_t index);

    std::mutex m_mutex;
    std::string m_name;
    bool m_stop = false;
    std::condition_variable m_stateChanged;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    // The queue: a ring over m_ring from m_head, m_count long. It only grows, so a
    // pool in its steady state allocates nothing per task.
    std::vector<Job> m_ring;
    size_t m_head = 0;
    uint64_t m_count = 0;
    // m_count for spinning workers, who read it without the mutex.
    std::atomic<uint64_t> m_queued{0};
    uint64_t m_maxTasks;
    std::vector<std::thread> m_threads;
    // The workers' ids, set by the constructor and only read afterwards.
    std::vector<std::thread::id> m_threadIds;
    uint64_t m_threadCount;
    uint64_t m_idleCount = 0;
    // m_idleCount for isAsleep, which reads it without the mutex.
    std::atomic<uint64_t> m_sleeping{0};
    uint64_t m_exitedCount = 0;
    uint64_t m_fullWaiters = 0;
    // Wake-up calls made and not yet met by a worker back from its wait: a burst of
    // pushes makes one call per sleeping worker, not one per push.
    uint64_t m_wakesPending = 0;
    const std::chrono::microseconds m_spin;
    // Producers between releasing m_mutex and the end of their wake-up call: the
    // pool is not destroyed under them.
    std::atomic<int> m_waking{0};
};

} // namespace vexa
