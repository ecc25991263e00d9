/*
 * Drives a SlaveWorker over a clone of a ScriptedDevice whose shared DeviceScript supplies
 * per-call results, holds back result reads behind a gate, and records events and peak inputs on
 * the device. FakeServices stands in for the task manager: it records how each task ends
 * ("returned", "done N" or "destroyed"), counts schedule and deschedule requests, and runs the
 * callbacks a test installs. Each test opens the master in SetUp, builds a worker on the clone
 * with an in-flight limit, and then calls enqueueLoadGraph before enqueueLoadTensor. Work then
 * arrives either from a schedule callback that hands out one task per request or from direct
 * enqueues.
 */
#include "service/src/device/worker/SlaveWorker.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vexa {
namespace {

using test::DeviceConfig;
using test::DeviceScript;
using test::FakeServices;
using test::ScriptedDevice;
using test::makeGraph;
using test::makeTasks;

// SetUp registers this code in script->resetCodes, so a device call that fails with it latches the
// worker in DAX_ERROR. kPlainFailure is not registered, so a call that fails with it only returns
// the task.
constexpr int kResetCode = -9;
constexpr int kPlainFailure = -7;

// Waits at most 50 ms. A false result shows only that the future did not become ready within that
// window, which is how the tests show that an unload is still pending.
bool ready(std::future<int>& f)
{
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
}

class SlaveWorkerTest : public ::testing::Test {
protected:
    // The reset codes are set before the master opens. The clone is taken after open, and every
    // worker below runs on that clone.
    void SetUp() override
    {
        script->resetCodes = {kResetCode};
        ASSERT_EQ(master.open(), VEXA_OK);
        clone = master.clone();
    }

    // The capacity is the worker's in-flight limit. The capacity test shows that 0 behaves like 1.
    std::unique_ptr<SlaveWorker> makeWorker(int64_t capacity)
    {
        return std::make_unique<SlaveWorker>("WtdevS0", nullptr, clone.get(), capacity,
                                             services.ports(), config);
    }

    // Hands out the tasks one per request for work, as a scheduler with a full
    // queue would.
    void feedOnRequest(std::unique_ptr<SlaveWorker>& worker,
                       std::vector<std::unique_ptr<VexaTask>>& tasks)
    {
        // Each schedule request takes the next index from the atomic counter, so concurrent
        // requests never hand out the same task, and requests past the end of the list do nothing.
        // The lambda captures worker and tasks by reference, so both must outlive every call to
        // it.
        services.taskManager.onScheduleWorker = [&worker, &tasks, this](WorkThread*, VexaGraph*) {
            const size_t i = m_fed++;
            if (i < tasks.size())
                worker->enqueueLoadTensor(tasks[i].get());
        };
    }

    // Answers the deschedule at once, as the task scheduler does.
    void confirmDeschedule(std::unique_ptr<SlaveWorker>& worker)
    {
        // The worker calls this when it descheduled itself. Answering at once releases an unload
        // that waits for the confirmation (see
        // UnloadWaitsForRunningTasksAndTheDescheduleConfirmation).
        services.taskManager.onDescheduleWorker = [&worker](WorkThread*, VexaGraph*) {
            worker->notifyDescheduleDone();
        };
    }

    // Members are initialised in declaration order, so config and script exist before master is
    // built from them, and master exists before the graph and the clone are used.
    DeviceConfig config;
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    ScriptedDevice master{"dev", config, script};
    std::unique_ptr<VexaDeviceBase> clone;
    FakeServices services;
    std::unique_ptr<VexaGraph> graph = makeGraph(1, "graph one", "g1");
    std::atomic<size_t> m_fed{0};
};

class SlaveWorkerCapacityTest : public SlaveWorkerTest, public ::testing::WithParamInterface<int> {};

// Results are held back until the device holds as many inputs as the limit allows
// (or every input is in), so a worker that does not pipeline stalls the gate and one
// that overfills the device shows it in the peak.
TEST_P(SlaveWorkerCapacityTest, PipelinesInputsUpToTheInFlightLimit)
{
    const int capacity = GetParam();
    // Capacity 0 is expected to keep one input on the device: 0 becomes 1, 1 stays 1 and 3 stays
    // 3.
    const int effective = std::max(capacity, 1);
    constexpr int n = 7;
    auto tasks = makeTasks(graph.get(), n);
    // A result read waits until the device holds `effective` inputs or all 7 are loaded. With
    // effective 3, the first read waits for three loads. A worker that loads only one input at a
    // time would leave the gate shut until it timed out.
    script->readGate = [this, effective]() {
        return script->onDevice >= effective || script->loads >= n;
    };
    auto worker = makeWorker(capacity);
    feedOnRequest(worker, tasks);

    ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    ASSERT_TRUE(services.ends.waitTotal(n));

    const auto order = services.ends.order();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(order[i], tasks[i].get()) << "results leave in input order";
        EXPECT_EQ(services.ends.of(tasks[i].get()), std::vector<std::string>{"done 0"});
        EXPECT_EQ(tasks[i]->getState(), VEXA_TASK_DONE);
    }
    // The gate opening without a timeout shows that the worker filled the device up to its limit,
    // and maxOnDevice shows that it never went past it.
    EXPECT_FALSE(script->readGateTimedOut);
    EXPECT_EQ(script->maxOnDevice, effective);
    // A task per slot asked for after the graph load, then one per input load; the
    // input loads that were queued together ask together.
    EXPECT_EQ(services.taskManager.schedules(), effective + n);
    const std::vector<int> requests = services.taskManager.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), effective);
    // The first batch asks for `effective` tasks, and the input loads then ask in groups of up to
    // `effective`. With effective 3 that gives 1 + ceil(7/3) = 1 + 3 = 4 batches. With effective 1
    // it gives 1 + 7 = 8.
    EXPECT_EQ(requests.size(), static_cast<size_t>(1 + (n + effective - 1) / effective));
    // With a single slot, loads and reads strictly alternate after the open and the graph
    // allocation.
    if (effective == 1) {
        const auto events = script->eventList();
        std::vector<std::string> expected{"open", "alloc g1"};
        for (int i = 1; i <= n; ++i) {
            expected.push_back("load " + std::to_string(i));
            expected.push_back("read " + std::to_string(i));
        }
        EXPECT_EQ(events, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, SlaveWorkerCapacityTest, ::testing::Values(0, 1, 3));

// Describes one retry scenario. `failures` is how many leading results of the chosen device call
// fail with kPlainFailure, `ends` is the task's expected end records, and `loads` is its expected
// load count.
struct RetryCase {
    const char* name;
    bool failRead; // else the input load fails
    int failures;
    std::vector<std::string> ends;
    int loads;
};

TEST_F(SlaveWorkerTest, ReturnsAFailingTaskThreeTimesAndFinishesItWithTheFourthFailure)
{
    // Two failures let the third attempt succeed after two returns. Nine failures exceed the
    // retries: after three returns, the fourth failure finishes the task with -7, so only 4 of the
    // 9 scripted failures are used.
    const RetryCase cases[] = {
        {"load fails twice", false, 2, {"returned", "returned", "done 0"}, 3},
        {"load keeps failing", false, 9, {"returned", "returned", "returned", "done -7"}, 4},
        {"read fails twice", true, 2, {"returned", "returned", "done 0"}, 3},
        {"read keeps failing", true, 9, {"returned", "returned", "returned", "done -7"}, 4},
    };
    // Kept to the end, so no task of a later case reuses the address of an earlier one.
    std::vector<std::unique_ptr<VexaTask>> tasks;
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids continue from the tasks already made (1 to 4), so each case has a fresh id.
        tasks.push_back(std::move(makeTasks(graph.get(), 1, tasks.size() + 1)[0]));
        VexaTask* task = tasks.back().get();
        {
            // The script's result lists are guarded by its mutex because the worker's thread
            // consumes them.
            std::lock_guard<std::mutex> lock(script->mutex);
            auto& results = c.failRead ? script->readResults : script->loadResults;
            results.assign(c.failures, kPlainFailure);
        }
        // A fresh worker is built for each case and destroyed at the end of the iteration. That is
        // why the return callback, which refers to it, is cleared before then.
        auto worker = makeWorker(2);
        // The scheduler hands a returned task straight back to the same worker.
        services.taskManager.onReturnTask = [&worker](VexaTask* t) { worker->enqueueLoadTensor(t); };
        ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
        const size_t before = services.ends.total();
        worker->enqueueLoadTensor(task);

        ASSERT_TRUE(services.ends.waitTotal(before + c.ends.size()));
        EXPECT_EQ(services.ends.of(task), c.ends);
        EXPECT_EQ(task->getLoadCount(), c.loads);
        EXPECT_EQ(worker->getStateName(), "WAIT_TASK") << "a plain failure latches nothing";
        // The callback captures this iteration's worker, which goes out of scope at the end of the
        // loop body.
        services.taskManager.onReturnTask = nullptr;
        // A nine-failure case leaves 5 unused failures in the list, and these would otherwise
        // reach the next case.
        std::lock_guard<std::mutex> lock(script->mutex);
        script->readResults.clear();
        script->loadResults.clear();
    }
}

TEST_F(SlaveWorkerTest, AFailureThatNeedsAHardwareResetStopsTheWorkerForGood)
{
    // Two inputs on the device; the first read fails with a reset code.
    script->readResults = {kResetCode};
    // Reads wait until both inputs are loaded, so the second input is already on the device when
    // the first read fails.
    script->readGate = [this]() { return script->loads >= 2; };
    auto tasks = makeTasks(graph.get(), 3);
    auto worker = makeWorker(4);
    ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    worker->enqueueLoadTensor(tasks[0].get());
    worker->enqueueLoadTensor(tasks[1].get());
    ASSERT_TRUE(services.ends.waitTotal(2));

    EXPECT_EQ(services.ends.of(tasks[0].get()), std::vector<std::string>{"returned"});
    EXPECT_EQ(services.ends.of(tasks[1].get()), std::vector<std::string>{"returned"});
    EXPECT_EQ(script->count("read"), 1) << "the second input is left unread";
    EXPECT_EQ(worker->getStateName(), "DAX_ERROR") << "draining the running set keeps the latch";

    const int schedulesBefore = services.taskManager.schedules();
    worker->enqueueLoadTensor(tasks[2].get());
    // The latched worker returns the task on the calling thread, so the end is checked without
    // waiting.
    EXPECT_EQ(services.ends.of(tasks[2].get()), std::vector<std::string>{"returned"})
        << "handed back on the caller's thread";
    auto other = makeGraph(2, "graph two", "g2");
    EXPECT_EQ(worker->enqueueLoadGraph(other.get()).get(), VEXA_ERROR_DEVICE_BROKEN);
    EXPECT_EQ(services.taskManager.schedules(), schedulesBefore) << "asks for no more work";

    // The unload below still goes through the deschedule handshake even though the worker is
    // latched.
    confirmDeschedule(worker);
    EXPECT_EQ(worker->enqueueUnloadGraph(graph.get(), false).get(), VEXA_OK);
    EXPECT_EQ(worker->getGraph(), nullptr);
    EXPECT_EQ(worker->getStateName(), "DAX_ERROR");
}

TEST_F(SlaveWorkerTest, AFailureWithoutResetCodeKeepsTheWorkerRunning)
{
    // -3 is not a registered reset code, so only the task whose read failed is returned. The
    // scripted list then runs out, and the next read succeeds.
    script->readResults = {-3};
    auto tasks = makeTasks(graph.get(), 2);
    auto worker = makeWorker(4);
    ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    worker->enqueueLoadTensor(tasks[0].get());
    // The second task is enqueued only after the first one ended, so it cannot be the task whose
    // read consumed the failure.
    ASSERT_TRUE(services.ends.waitTotal(1));
    worker->enqueueLoadTensor(tasks[1].get());
    ASSERT_TRUE(services.ends.waitTotal(2));
    EXPECT_EQ(services.ends.of(tasks[0].get()), std::vector<std::string>{"returned"});
    EXPECT_EQ(services.ends.of(tasks[1].get()), std::vector<std::string>{"done 0"});
    EXPECT_EQ(worker->getStateName(), "WAIT_TASK");
}

TEST_F(SlaveWorkerTest, UnloadWaitsForRunningTasksAndTheDescheduleConfirmation)
{
    // The gate keeps every read pending until `release` is set under script->mutex and announced
    // on script->changed.
    bool release = false;
    script->readGate = [&release]() { return release; };
    auto tasks = makeTasks(graph.get(), 3);
    auto worker = makeWorker(4);
    ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    for (auto& t : tasks)
        worker->enqueueLoadTensor(t.get());
    // The test waits until all three inputs are on the device before starting the unload.
    ASSERT_TRUE(script->waitFor([this]() { return script->loads == 3; }));

    // keepCached is true, so the final deallocation is recorded as "dealloc g1 cached".
    std::future<int> unload = worker->enqueueUnloadGraph(graph.get(), true);
    // The unload first asks the scheduler to deschedule the worker. It then waits both for the
    // running results to drain and for the confirmation.
    ASSERT_TRUE(services.taskManager.waitDeschedules(1));
    EXPECT_FALSE(ready(unload)) << "three results are still on the device";

    {
        std::lock_guard<std::mutex> lock(script->mutex);
        release = true;
        script->changed.notify_all();
    }
    ASSERT_TRUE(services.ends.waitTotal(3));
    EXPECT_FALSE(ready(unload)) << "the scheduler has not confirmed the deschedule";
    EXPECT_EQ(script->count("dealloc"), 0);

    // Only this confirmation lets the unload finish, because all results have already been read by
    // this point.
    worker->notifyDescheduleDone();
    EXPECT_EQ(unload.get(), VEXA_OK);
    const auto events = script->eventList();
    EXPECT_EQ(events.back(), "dealloc g1 cached");
    EXPECT_EQ(worker->getGraph(), nullptr);
    // After the unload the worker is back to waiting for a graph.
    EXPECT_EQ(worker->getStateName(), "WAIT_GRAPH");
    for (auto& t : tasks)
        EXPECT_EQ(services.ends.of(t.get()), std::vector<std::string>{"done 0"});
}

TEST_F(SlaveWorkerTest, TasksItCannotRunGoBackOrAreDestroyedWithoutReachingTheDevice)
{
    auto other = makeGraph(2, "graph two", "g2");
    auto early = makeTasks(graph.get(), 1, 1);
    auto foreign = makeTasks(other.get(), 1, 2);
    auto cancelled = makeTasks(graph.get(), 1, 3);
    // The task is cancelled before it is ever handed to the worker.
    cancelled[0]->cancel();
    auto worker = makeWorker(2);

    // No graph is loaded yet, so this task is returned without touching the device.
    worker->enqueueLoadTensor(early[0].get()); // before any graph is loaded
    ASSERT_TRUE(services.ends.waitTotal(1));
    ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    const int schedulesAfterLoad = services.taskManager.schedules();
    worker->enqueueLoadTensor(foreign[0].get());
    worker->enqueueLoadTensor(cancelled[0].get());
    ASSERT_TRUE(services.ends.waitTotal(3));

    EXPECT_EQ(services.ends.of(early[0].get()), std::vector<std::string>{"returned"});
    EXPECT_EQ(services.ends.of(foreign[0].get()), std::vector<std::string>{"returned"});
    EXPECT_EQ(services.ends.of(cancelled[0].get()), std::vector<std::string>{"destroyed"});
    EXPECT_EQ(script->count("load"), 0);
    // Only one input-load step asked for more work, and it was the cancelled task's. The task of
    // the other graph was returned without asking.
    EXPECT_EQ(services.taskManager.schedules(), schedulesAfterLoad + 1)
        << "the cancelled task's input load still asked for the next task";
    EXPECT_EQ(worker->getStateName(), "WAIT_TASK");
}

TEST_F(SlaveWorkerTest, AFailedGraphLoadPassesItsCodeAndLeavesNothingToUnload)
{
    // Only the first allocation fails. Later allocations succeed.
    script->allocResults = {kPlainFailure};
    auto worker = makeWorker(2);
    EXPECT_EQ(worker->enqueueLoadGraph(graph.get()).get(), kPlainFailure);
    // A failed load leaves the worker in LOAD_GRAPH with no graph, and no work is requested.
    EXPECT_EQ(worker->getStateName(), "LOAD_GRAPH");
    EXPECT_EQ(worker->getGraph(), nullptr);
    EXPECT_EQ(services.taskManager.schedules(), 0);

    // With no graph held, the unload succeeds without a deschedule or a device deallocation.
    EXPECT_EQ(worker->enqueueUnloadGraph(graph.get(), false).get(), VEXA_OK);
    EXPECT_EQ(services.taskManager.deschedules(), 0);
    EXPECT_EQ(script->count("dealloc"), 0);

    EXPECT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    EXPECT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    // The count is 2 because the failed attempt and the first successful load each allocated. The
    // repeated load of the loaded graph did not allocate again.
    EXPECT_EQ(script->count("alloc"), 2) << "a loaded graph is not loaded again";
}

TEST_F(SlaveWorkerTest, DestructionEndsEveryTaskExactlyOnce)
{
    bool release = false;
    // Reads stay blocked and the limit is 2, so two inputs sit on the device and three tasks
    // remain queued when destruction starts.
    script->readGate = [&release]() { return release; };
    const int n = 5;
    auto tasks = makeTasks(graph.get(), n);
    auto worker = makeWorker(2);
    ASSERT_EQ(worker->enqueueLoadGraph(graph.get()).get(), VEXA_OK);
    for (auto& t : tasks)
        worker->enqueueLoadTensor(t.get());
    ASSERT_TRUE(script->waitFor([this]() { return script->loads == 2; }));

    // The destructor runs on its own thread because it waits for the gated reads. The main thread
    // opens the gate about 20 ms later.
    std::thread destroyer([&worker]() { worker.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        release = true;
        script->changed.notify_all();
    }
    destroyer.join();

    // Each of the five tasks gets exactly one end record, whether it was on the device or still
    // queued.
    EXPECT_EQ(services.ends.total(), static_cast<size_t>(n));
    for (auto& t : tasks)
        EXPECT_EQ(services.ends.of(t.get()).size(), 1u) << "task " << t->getId();
    // The destructor deallocates the graph without keeping it cached.
    EXPECT_EQ(script->eventList().back(), "dealloc g1") << "the graph is unloaded on the way out";
}

} // namespace
} // namespace vexa
