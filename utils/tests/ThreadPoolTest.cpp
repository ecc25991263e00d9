#include "utils/ThreadPool.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <fstream>
#include <mutex>
#include <new>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <cstdlib>
#include <vector>

// Allocations made by a thread while it counts them. The replacements pair malloc
// with free, which the compiler cannot see through its inlining. They are weak so that
// a sanitizer runtime that brings its own allocator keeps it (the count is then only
// checked by the plain build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local bool t_countAllocations = false;
thread_local int t_allocations = 0;

__attribute__((weak)) void* operator new(std::size_t size)
{
    if (t_countAllocations)
        ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
__attribute__((weak)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace vexa {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end; only reached when the pool is broken.
constexpr auto kMustEnd = 10s;
// Pause after which a call that should still be blocked is looked at.
constexpr auto kSettle = 50ms;

// Holds workers inside tasks until opened, and tells how many have entered.
class Gate {
public:
    Gate() : m_opened(m_promise.get_future().share()) {}
    void open() { m_promise.set_value(); }
    ThreadPool::Task blocker()
    {
        auto opened = m_opened;
        return [this, opened] {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_entered;
            }
            m_enteredChanged.notify_all();
            opened.wait();
        };
    }
    bool waitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_enteredChanged.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered >= n; });
    }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_opened;
    std::mutex m_mutex;
    std::condition_variable m_enteredChanged;
    int m_entered = 0;
};

template <typename T>
bool endsInTime(std::future<T>& f)
{
    return f.wait_for(kMustEnd) == std::future_status::ready;
}

// Pushes no-ops until the pool reports it is stopped, so a test knows the
// destructor has begun draining.
void waitUntilStopped(ThreadPool& pool)
{
    for (;;) {
        try {
            pool.push([] {}, false);
        } catch (const std::runtime_error&) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Workers append to "thread.info" in the runtime directory; each test gets its own.
// Made and removed without boost::filesystem, whose library frees with the system's
// allocator what this file's counting operator new would have had to allocate.
class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/vexa-pool-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        m_dir = dirTemplate;
        m_runtime = std::make_unique<test::ScopedEnv>("VEXA_RUNTIME_DIR", m_dir);
    }
    void TearDown() override
    {
        m_runtime.reset();
        std::remove((m_dir + "/thread.info").c_str());
        rmdir(m_dir.c_str());
    }

    std::string m_dir;
    std::unique_ptr<test::ScopedEnv> m_runtime;
};

TEST_F(ThreadPoolTest, SingleWorkerRunsPushesInOrderOneAtATime)
{
    Gate gate; // lets the pushes pile up in the queue
    ThreadPool pool("Fifo", 1, 10000);
    pool.push(gate.blocker(), false);

    std::mutex orderMutex;
    std::vector<int> accepted; // order in which pushes were accepted
    std::vector<int> ran;      // touched only by the worker
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 200; ++i) {
                const int id = p * 1000 + i;
                std::lock_guard<std::mutex> lock(orderMutex);
                pool.push([&, id] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    ran.push_back(id);
                    running.fetch_sub(1);
                }, false);
                accepted.push_back(id);
            }
        });
    }
    for (auto& t : producers)
        t.join();
    gate.open();
    auto done = pool.enqueue([] {});
    ASSERT_TRUE(endsInTime(done));

    EXPECT_EQ(ran, accepted);
    EXPECT_FALSE(overlapped);
}

TEST_F(ThreadPoolTest, PushToFrontGoesAheadOfQueuedTasks)
{
    Gate gate;
    ThreadPool pool("Front", 1, 10);
    pool.push(gate.blocker(), false);
    std::vector<std::string> ran;
    pool.push([&] { ran.push_back("a"); }, false);
    pool.push([&] { ran.push_back("b"); }, false);
    pool.push([&] { ran.push_back("c"); }, true);
    gate.open();
    auto done = pool.enqueue([] {});
    ASSERT_TRUE(endsInTime(done));
    EXPECT_EQ(ran, (std::vector<std::string>{"c", "a", "b"}));
}

// The queue is a ring that grows: order holds across its growth while it wraps around,
// also for a push to the front, and once grown a push allocates nothing, even for a
// job larger than a std::function holds in place.
TEST_F(ThreadPoolTest, QueueKeepsOrderAcrossGrowthAndPushesAllocateNothingOnceGrown)
{
    ThreadPool pool("Ring", 1, 1000);
    std::vector<int> ran; // touched only by the worker
    const auto pushNumbers = [&](int from, int to, int* allocations) {
        struct Payload {
            int id;
            char padding[40];
        };
        t_allocations = 0;
        t_countAllocations = allocations != nullptr;
        for (int i = from; i < to; ++i) {
            Payload payload{i, {}};
            pool.push([&ran, payload] { ran.push_back(payload.id); }, false);
        }
        t_countAllocations = false;
        if (allocations != nullptr)
            *allocations = t_allocations;
    };
    const auto runBlocked = [&](const std::function<void()>& pushes) {
        Gate gate;
        pool.push(gate.blocker(), false);
        ASSERT_TRUE(gate.waitEntered(1));
        pushes();
        gate.open();
        auto done = pool.enqueue([] {});
        ASSERT_TRUE(endsInTime(done));
    };

    runBlocked([&] { pushNumbers(0, 10, nullptr); }); // the ring's start moves on
    runBlocked([&] {
        pushNumbers(10, 300, nullptr); // grows it while wrapped
        pool.push([&ran] { ran.push_back(-1); }, true);
    });
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i)
        expected.push_back(i);
    expected.push_back(-1);
    for (int i = 10; i < 300; ++i)
        expected.push_back(i);
    EXPECT_EQ(ran, expected);

    int allocations = -1;
    runBlocked([&] { pushNumbers(300, 600, &allocations); });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(ran.size(), 601u);
}

// A worker that spins takes what comes while it spins, and what comes after it fell
// asleep, in order either way.
TEST_F(ThreadPoolTest, SpinningWorkerTakesTasksWhileSpinningAndAfterItSlept)
{
    ThreadPool pool("Spin", 1, 100, 2ms);
    std::vector<int> ran;
    for (int i = 0; i < 40; ++i) {
        // Every fourth push comes after the spin has ended.
        if (i % 4 == 3) {
            std::this_thread::sleep_for(5ms);
            pool.waitIdle();
        }
        pool.push([&ran, i] { ran.push_back(i); }, false);
    }
    auto done = pool.enqueue([] {});
    ASSERT_TRUE(endsInTime(done));
    ASSERT_EQ(ran.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ran[i], i);
}

TEST_F(ThreadPoolTest, FullQueueHoldsProducerUntilWorkerTakesATask)
{
    // The shape of the only multi-worker pool: three workers, twenty waiting tasks.
    Gate gate;
    ThreadPool pool("ThreadPool", 3, 20);
    for (int i = 0; i < 3; ++i)
        pool.push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(3));
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 20; ++i)
        queued.push_back(pool.enqueue([] {}));

    auto producer = std::async(std::launch::async, [&] { return pool.enqueue([] { return 21; }); });
    EXPECT_EQ(producer.wait_for(kSettle), std::future_status::timeout);

    gate.open();
    ASSERT_TRUE(endsInTime(producer));
    auto late = producer.get();
    ASSERT_TRUE(endsInTime(late));
    EXPECT_EQ(late.get(), 21);
    for (auto& f : queued)
        EXPECT_TRUE(endsInTime(f));
}

// A full queue: tryPush refuses at once, pushPastBound goes in, and a task that posts
// to its own pool goes in past the bound instead of waiting for room only it makes.
TEST_F(ThreadPoolTest, FullQueueRefusesTryPushAndNeverHoldsTheOwnWorker)
{
    Gate gate;
    ThreadPool pool("Full", 1, 2);
    std::promise<void> selfPosted;
    std::atomic<int> ran{0};
    pool.push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(1));
    // The first queued task posts three more to its own full pool.
    pool.push([&] {
        for (int i = 0; i < 3; ++i)
            pool.push([&] { ++ran; }, false);
        selfPosted.set_value();
    }, false);
    EXPECT_TRUE(pool.tryPush([&] { ++ran; }));
    EXPECT_FALSE(pool.tryPush([&] { ran += 100; }));
    pool.pushPastBound([&] { ++ran; });

    gate.open();
    auto posted = selfPosted.get_future();
    ASSERT_TRUE(endsInTime(posted));
    pool.waitIdle();
    auto last = pool.enqueue([] {});
    ASSERT_TRUE(endsInTime(last));
    EXPECT_EQ(ran.load(), 5);
    pool.stop();
    EXPECT_FALSE(pool.tryPush([] {}));
}

TEST_F(ThreadPoolTest, DestructionRunsQueuedTasksAndRefusesNewOnes)
{
    Gate gate;
    std::atomic<int> ran{0};
    std::future<int> kept;
    std::string refusal;
    std::thread releaser;
    {
        ThreadPool pool("Drain", 1, 1000);
        pool.push(gate.blocker(), false);
        ASSERT_TRUE(gate.waitEntered(1));
        for (int i = 0; i < 100; ++i)
            pool.push([&] { ++ran; }, false);
        kept = pool.enqueue([] { return 7; });
        pool.push([&] {
            try {
                pool.enqueue([] {});
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
        }, false);
        // The worker stays held until the destructor has stopped the pool, so
        // everything above is queued when draining begins.
        releaser = std::thread([&] {
            waitUntilStopped(pool);
            gate.open();
        });
    }
    releaser.join();
    EXPECT_EQ(ran.load(), 100);
    ASSERT_EQ(kept.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(kept.get(), 7);
    EXPECT_EQ(refusal, "failed to enqueue, threadPool is stopped");
}

TEST_F(ThreadPoolTest, StopDrainsTheQueueWhileTheOwnersPointerStillLeadsToThePool)
{
    Gate gate;
    auto pool = std::make_unique<ThreadPool>("Stop", 1, 100);
    std::atomic<int> reached{0};
    pool->push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(1));
    // Queued tasks that reach their pool through the owner's pointer, as a task
    // asking how much work waits behind it does.
    for (int i = 0; i < 10; ++i)
        pool->push([&] {
            if (pool != nullptr) {
                pool->queued();
                ++reached;
            }
        }, false);
    std::thread releaser([&] {
        waitUntilStopped(*pool);
        gate.open();
    });
    pool->stop();
    releaser.join();
    EXPECT_EQ(reached.load(), 10);
    EXPECT_THROW(pool->push([] {}, false), std::runtime_error);
    pool->stop(); // again, and then the destructor: nothing is left to join
    pool.reset();
}

TEST_F(ThreadPoolTest, ProducerWaitingForRoomFailsWhenPoolStops)
{
    Gate gate;
    std::atomic<bool> refusedRan{false};
    auto pool = std::make_unique<ThreadPool>("Stop", 1, 1);
    ThreadPool* raw = pool.get();
    pool->push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(1));
    auto queued = pool->enqueue([] {}); // the queue is full now
    auto waiting = std::async(std::launch::async, [&refusedRan, raw] {
        raw->push([&refusedRan] { refusedRan = true; }, false);
    });
    EXPECT_EQ(waiting.wait_for(kSettle), std::future_status::timeout);

    std::thread destroyer([&pool] { pool.reset(); });
    const bool ended = endsInTime(waiting);
    gate.open();
    destroyer.join();
    ASSERT_TRUE(ended);
    try {
        waiting.get();
        ADD_FAILURE() << "push onto a stopping pool succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to enqueue, threadPool is stopped");
    }
    EXPECT_FALSE(refusedRan.load());
    EXPECT_EQ(queued.wait_for(0s), std::future_status::ready);
}

TEST_F(ThreadPoolTest, FuturesCarryResultsAndExceptions)
{
    ThreadPool pool("Future", 1, 100);
    auto value = pool.enqueue([] { return 42; });
    auto failing = pool.enqueue([]() -> int { throw std::logic_error("bad graph"); });
    pool.enqueue([] { throw std::runtime_error("dropped"); }); // future dropped at once
    auto moveOnly = pool.enqueue([p = std::make_unique<int>(5)] { return *p + 1; });
    auto last = pool.enqueue([] {});

    EXPECT_EQ(value.get(), 42);
    try {
        failing.get();
        ADD_FAILURE() << "exception lost";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "bad graph");
    }
    EXPECT_EQ(moveOnly.get(), 6);
    EXPECT_TRUE(endsInTime(last));
}

TEST_F(ThreadPoolTest, RawTaskThatThrowsIsLoggedAndWorkerGoesOn)
{
    ThreadPool pool("Raw", 1, 10);
    EXPECT_THROW(pool.push(ThreadPool::Task(), false), std::runtime_error);

    testing::internal::CaptureStdout();
    pool.push([] { throw std::runtime_error("raw failure"); }, false);
    auto after = pool.enqueue([] { return 1; });
    const bool ended = endsInTime(after);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(after.get(), 1);
    EXPECT_NE(out.find("task of pool Raw threw: raw failure"), std::string::npos) << out;
}

TEST_F(ThreadPoolTest, WorkersNameThemselvesAfterThePool)
{
    {
        ThreadPool client("ResDp17", 1, 200);
        auto name = client.enqueue([] {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            return std::string(buf);
        });
        EXPECT_EQ(name.get(), "ResDp17T0");

        ThreadPool creator("ThreadPool", 3, 20);
        creator.waitIdle(); // a worker names itself before it first goes idle
    }
    std::ifstream in(m_dir + "/thread.info");
    std::stringstream text;
    text << in.rdbuf();
    for (const char* name : {"ResDp17T0", "ThreadPoolT0", "ThreadPoolT1", "ThreadPoolT2"})
        EXPECT_NE(text.str().find(std::string("threadName=") + name + "\n"), std::string::npos)
            << name << " missing from:\n" << text.str();
}

TEST_F(ThreadPoolTest, OnlyThePoolsOwnWorkersAreItsThreads)
{
    ThreadPool pool("Own", 1, 10);
    ThreadPool other("Other", 2, 10);
    EXPECT_FALSE(pool.isWorkerThread());
    EXPECT_TRUE(pool.enqueue([&] { return pool.isWorkerThread(); }).get());
    EXPECT_FALSE(other.enqueue([&] { return pool.isWorkerThread(); }).get());
}

TEST_F(ThreadPoolTest, WaitIdleWaitsOnlyForRunningTasks)
{
    Gate gate;
    ThreadPool pool("Idle", 2, 10);
    auto idleAtStart = std::async(std::launch::async, [&] { pool.waitIdle(); });
    EXPECT_TRUE(endsInTime(idleAtStart));

    pool.push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(1));
    auto waiter = std::async(std::launch::async, [&] { pool.waitIdle(); });
    EXPECT_EQ(waiter.wait_for(kSettle), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(endsInTime(waiter));
}

TEST_F(ThreadPoolTest, AsleepOnlyWhenEveryTaskPushedHasRunAndEveryWorkerWaits)
{
    Gate gate;
    ThreadPool pool("Sleep", 2, 10);
    pool.waitIdle();
    EXPECT_TRUE(pool.isAsleep());

    // One worker busy: not asleep, and a task queued behind two blocked ones keeps it so.
    pool.push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(1));
    EXPECT_FALSE(pool.isAsleep());
    pool.push(gate.blocker(), false);
    ASSERT_TRUE(gate.waitEntered(2));
    std::atomic<bool> ran{false};
    pool.push([&] { ran = true; }, false);
    EXPECT_FALSE(pool.isAsleep());
    gate.open();
    pool.waitIdle();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(pool.isAsleep());
}

TEST_F(ThreadPoolTest, OnlyAWorkerWithTasksQueuedBehindItHasWorkWaiting)
{
    EXPECT_FALSE(ThreadPool::callerHasWorkWaiting());
    Gate gate;
    ThreadPool pool("Waiting", 1, 10);
    EXPECT_FALSE(pool.enqueue([] { return ThreadPool::callerHasWorkWaiting(); }).get());
    std::promise<bool> seen;
    pool.push(
        [&] {
            gate.blocker()();
            seen.set_value(ThreadPool::callerHasWorkWaiting());
        },
        false);
    ASSERT_TRUE(gate.waitEntered(1));
    pool.push([] {}, false);
    gate.open();
    EXPECT_TRUE(seen.get_future().get());
}

TEST_F(ThreadPoolTest, PoolWithoutWorkersDiscardsItsQueue)
{
    std::atomic<bool> ran{false};
    std::future<void> orphan;
    {
        ThreadPool pool("None", 0, 10);
        orphan = pool.enqueue([&] { ran = true; });
        pool.waitIdle();
    }
    EXPECT_FALSE(ran.load());
    try {
        orphan.get();
        ADD_FAILURE() << "discarded task reported success";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

long statusField(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Runs in a child process: caps the address space so that only a few worker
// stacks fit, then asks for many more workers.
[[noreturn]] void startPoolThatCannotGetItsThreads()
{
    // A sanitizer may start a thread of its own along with the first thread a process
    // makes: that one is made and joined here so that only the pool's are counted.
    std::thread([] {}).join();
    const long threadsBefore = statusField("Threads");
    const rlim_t room = static_cast<rlim_t>(statusField("VmSize")) * 1024 + (256u << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(10);
    try {
        ThreadPool pool("Many", 4096, 10);
        _exit(11);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::resource_unavailable_try_again)
            _exit(12);
    }
    // Reaching here at all means no joinable thread was left behind; none may still run.
    // A joined thread may stay in the kernel's count a moment after the join returns.
    for (int i = 0; i < 10000; ++i) {
        if (statusField("Threads") == threadsBefore)
            _exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(13);
}

TEST_F(ThreadPoolTest, WorkerThatCannotStartStopsTheOthersFirst)
{
    EXPECT_EXIT(startPoolThatCannotGetItsThreads(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vexa
