/*
 * Tests for WorkThread, run mostly over a ScriptedDevice. Its shared DeviceScript supplies the
 * return code of each device call and records the calls as events. FakeServices stands in for the
 * task manager, the result dispatcher and the creator that is told of failed work threads. The
 * tests cover capacity and queue sizing from the config, failed opens and loads, running and
 * returning tasks, unload with deschedule, reporting a broken device once, resets that must not
 * block readers, and destruction while an unload is still pending.
 */
#include "service/src/device/worker/WorkThread.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using test::DeviceConfig;
using test::DeviceScript;
using test::FakeServices;
using test::ScriptedDevice;
using test::captureStdout;
using test::fastFakeSettings;
using test::makeGraph;
using test::makeTasks;

// A negative code that is none of the named VEXA errors; loadGraph is expected to hand it back
// unchanged.
constexpr int kPlainFailure = -7;

// A work thread over a scripted device, with the test's task manager side.
struct ScriptedWorkThread {
    // With an empty json the default config applies; openResult is the code the script's open
    // returns, and a nonzero value leaves the work thread inactive.
    explicit ScriptedWorkThread(const std::string& json = "", int openResult = 0)
        : config(json)
    {
        // Set before the WorkThread is built, because its constructor opens the device: the
        // failed-open test sees the error printed during construction.
        script->openResult = openResult;
        // "dev" shows up as the name "Wtdev", 3 as the subclass and 7 as the script's
        // maxCachedGraphs. The factory captures this, so the object must stay where it is while
        // workThread lives.
        workThread = std::make_unique<WorkThread>(
            "dev", 3, 8, 7, services.ports(), config,
            [this](const std::string& name) {
                return std::make_unique<ScriptedDevice>(name, config, script);
            });
    }
    // Answers every deschedule at once, as the task scheduler does.
    void confirmDeschedules()
    {
        // The answer is given inside the deschedule call, so an unload that needs a deschedule
        // completes without further help from the test.
        services.taskManager.onDescheduleWorker = [](WorkThread* wt, VexaGraph* graph) {
            wt->notifyDescheduleWorkerDone(graph);
        };
    }

    DeviceConfig config;
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    FakeServices services;
    // Declared last, so it is destroyed first, before the services, script and config it uses.
    std::unique_ptr<WorkThread> workThread;
};

// Capacity is max_inference_number with a floor of 1 (the default is 4), and the FIFO depth is
// capacity + 2. For example, 8 gives 10, while 0 is raised to 1 and gives 3.
TEST(WorkThreadTest, CapacityAndQueueDepthFollowTheMaximumInferenceNumber)
{
    struct Case {
        const char* json;
        int64_t capacity;
        int fifo;
    } const cases[] = {
        {"", 4, 6},
        {R"({"service_settings": {"max_inference_number": 8}})", 8, 10},
        {R"({"service_settings": {"max_inference_number": 1}})", 1, 3},
        {R"({"service_settings": {"max_inference_number": 0}})", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ScriptedWorkThread wt(c.json);
        EXPECT_TRUE(wt.workThread->isActive());
        EXPECT_EQ(wt.workThread->getCapacity(), c.capacity);
        EXPECT_EQ(wt.script->fifoElements, c.fifo);
        EXPECT_EQ(wt.script->maxCachedGraphs, 7);
        EXPECT_EQ(wt.workThread->getName(), "Wtdev");
        EXPECT_EQ(wt.workThread->getSubclass(), 3);
    }
}

TEST(WorkThreadTest, AFailedOpenLeavesAnInactiveWorkThreadThatRunsNothing)
{
    std::unique_ptr<ScriptedWorkThread> wt;
    const std::string out =
        captureStdout([&]() { wt = std::make_unique<ScriptedWorkThread>("", -4); });
    // The open error is printed while the constructor runs, which is why construction happens
    // inside captureStdout.
    EXPECT_NE(out.find("Error: open device failed, rc=-4"), std::string::npos) << out;
    WorkThread& w = *wt->workThread;
    EXPECT_FALSE(w.isActive());
    EXPECT_EQ(w.getDevice(), nullptr);

    auto graph = makeGraph(1, "graph one", "g1");
    // Without a device, loads and unloads answer VEXA_ERROR_DEVICE_BROKEN, and infer hands the
    // task straight back ("returned") without running it.
    EXPECT_EQ(w.loadGraph(graph.get(), 0).get(), VEXA_ERROR_DEVICE_BROKEN);
    EXPECT_EQ(w.unloadGraph(graph.get(), false).get(), VEXA_ERROR_DEVICE_BROKEN);
    auto tasks = makeTasks(graph.get(), 1);
    w.infer(tasks[0].get());
    EXPECT_EQ(wt->services.ends.of(tasks[0].get()), std::vector<std::string>{"returned"});
    EXPECT_EQ(w.getLoadedGraphCount(), 0u);
}

TEST(WorkThreadTest, AFailedLoadRemovesItsWorkerAndTheNextLoadMakesANewOne)
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    // allocResults are used one per allocation, in order; once they run out, the script's
    // allocations succeed, so the third load works.
    wt.script->allocResults = {kPlainFailure, -8};
    WorkThread& w = *wt.workThread;

    const std::string out = captureStdout([&]() {
        EXPECT_EQ(w.loadGraph(graph.get(), 2).get(), kPlainFailure);
        EXPECT_EQ(w.getLoadedGraphCount(), 0u);
        // -1 is the priority reported for a graph the work thread has not loaded.
        EXPECT_EQ(w.getRuntimePriority(graph.get()), -1);
        EXPECT_EQ(w.loadGraph(graph.get(), 2).get(), -8);
    });
    // The tags S0 and S1 show that the second attempt made a new worker rather than reusing the
    // removed one.
    EXPECT_NE(out.find("[WtdevS0] Error: allocateGraph(g1) failed, rc=-7"), std::string::npos) << out;
    EXPECT_NE(out.find("[WtdevS1] Error: allocateGraph(g1) failed, rc=-8"), std::string::npos) << out;

    EXPECT_EQ(w.loadGraph(graph.get(), 2).get(), VEXA_OK);
    // A load of an already loaded graph answers at once without allocating, and the priority stays
    // at 2: three allocations in all.
    EXPECT_EQ(w.loadGraph(graph.get(), 5).get(), VEXA_OK) << "an entry answers 0 at once";
    EXPECT_EQ(w.getLoadedGraphCount(), 1u);
    EXPECT_EQ(w.getRuntimePriority(graph.get()), 2);
    EXPECT_EQ(wt.script->count("alloc"), 3);
    EXPECT_EQ(w.getSlaveStates(), std::vector<std::string>{"WAIT_TASK"});
}

// Returns the number after "key:" in /proc/self/status (in kB for VmSize), or -1 when no line has
// that key; std::stol skips the spaces and stops at " kB".
long selfStatusKb(const std::string& key)
{
    for (const std::string& line : test::readLines("/proc/self/status")) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// In a child process: the address space capped and taken up by threads that wait, so
// no thread can be had; then a load and a new work thread ask for theirs. Exits 0
// when the load failed with its code and the work thread stayed closed.
[[noreturn]] void loadWithoutThreads()
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    // Allows the current virtual size plus 64 MiB, in bytes. For example, a VmSize of 200000 kB
    // gives (200000 + 65536) * 1024.
    const rlim_t room = static_cast<rlim_t>(selfStatusKb("VmSize") + 64 * 1024) * 1024;
    const rlimit limit{room, RLIM_INFINITY};
    // Exit code 10 tells a failed setrlimit apart from failed checks.
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(10);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> holders;
    // Reserved up front, so that for the first 4096 threads the vector's own growth is not what
    // runs out first.
    holders.reserve(4096);
    try {
        // Threads are started until std::thread or the vector throws; each one waits on the shared
        // future, so none of them ends early.
        for (;;)
            holders.emplace_back([released] { released.wait(); });
    } catch (const std::exception&) {
        // No thread (or not even its bookkeeping) can be had any more.
    }
    // Codes 11, 12 and 13 name the check that failed: the load's code, a leftover loaded graph,
    // and a second work thread that opened anyway.
    int code = 0;
    if (wt.workThread->loadGraph(graph.get(), 0).get() != VEXA_ERROR_ALLOC_FAILED)
        code = 11;
    else if (wt.workThread->getLoadedGraphCount() != 0)
        code = 12;
    else {
        ScriptedWorkThread another;
        if (another.workThread->isActive() || another.workThread->getDevice() != nullptr)
            code = 13;
    }
    // The holders are released before joining, otherwise every join would wait forever.
    release.set_value();
    for (std::thread& t : holders)
        t.join();
    // _exit ends the child without running destructors or exit handlers.
    _exit(code);
}

// A thread that cannot be had refuses the one request that wanted it.
TEST(WorkThreadTest, WithoutAThreadALoadFailsWithItsCodeAndADeviceStaysClosed)
{
    // EXPECT_EXIT runs the function in a child process, so the address-space limit and the parked
    // threads never reach the test binary.
    EXPECT_EXIT(loadWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

TEST(WorkThreadTest, RunsTheTasksOfItsGraphsOnSimulatedDevicesAndReturnsOthers)
{
    DeviceConfig config(fastFakeSettings());
    FakeServices services;
    auto graph = makeGraph(1, "graph one", "g1");
    auto other = makeGraph(2, "graph two", "g2");
    // No factory is passed, so the work thread builds its own device from fastFakeSettings.
    WorkThread w("Fake0", 0, 8, 4, services.ports(), config);
    ASSERT_TRUE(w.isActive());

    const int n = 12;
    auto tasks = makeTasks(graph.get(), n);
    std::atomic<int> fed{0};
    // A scheduler with every task waiting: each request for work gets the next one.
    services.taskManager.onScheduleWorker = [&](WorkThread* wt, VexaGraph* g) {
        EXPECT_EQ(wt, &w);
        EXPECT_EQ(g, graph.get());
        const int i = fed++;
        if (i < n)
            wt->infer(tasks[i].get());
    };

    ASSERT_EQ(w.loadGraph(graph.get(), 3).get(), VEXA_OK);
    ASSERT_TRUE(services.ends.waitTotal(n));
    for (auto& t : tasks)
        EXPECT_EQ(services.ends.of(t.get()), std::vector<std::string>{"done 0"});

    // A task of a graph the work thread has not loaded is handed back rather than run.
    auto foreign = makeTasks(other.get(), 1, 100);
    w.infer(foreign[0].get());
    EXPECT_EQ(services.ends.of(foreign[0].get()), std::vector<std::string>{"returned"});

    EXPECT_EQ(w.getLoadedGraphs(), std::set<VexaGraph*>{graph.get()});
    EXPECT_EQ(w.getRuntimePriority(graph.get()), 3);
    EXPECT_EQ(w.getRuntimePriority(other.get()), -1);
    w.setRuntimePriority(graph.get(), 9);
    EXPECT_EQ(w.getRuntimePriority(graph.get()), 9);
    ASSERT_EQ(w.getSlaveDevices().size(), 1u);
    EXPECT_EQ(w.getSlaveDevices()[0]->getGraph(), graph.get());
    // After n tasks have run, the measured rate is positive.
    EXPECT_GT(w.getFps(), 0.0f);
    EXPECT_EQ(graph->getInferTimes(), static_cast<uint64_t>(n));
}

TEST(WorkThreadTest, UnloadRemovesTheWorkerAndAGraphWithoutWorkerGoesToTheMaster)
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    wt.confirmDeschedules();
    WorkThread& w = *wt.workThread;
    ASSERT_EQ(w.loadGraph(graph.get(), 0).get(), VEXA_OK);

    // With true, the release is recorded as "dealloc g1 cached", and exactly one deschedule is
    // asked of the task manager.
    EXPECT_EQ(w.unloadGraph(graph.get(), true).get(), VEXA_OK);
    EXPECT_EQ(w.getLoadedGraphCount(), 0u);
    EXPECT_EQ(wt.services.taskManager.deschedules(), 1);
    EXPECT_EQ(wt.script->eventList().back(), "dealloc g1 cached");
    EXPECT_FALSE(w.getDevice()->isBroken());

    // Nothing held any more (evicted by a later load): nothing to release, and the
    // device stays as it was.
    wt.script->deallocResults = {VEXA_ERROR_NOT_AVAILABLE};
    EXPECT_EQ(w.unloadGraph(graph.get(), false).get(), VEXA_OK);
    EXPECT_EQ(wt.script->eventList().back(), "dealloc g1");
    EXPECT_FALSE(w.getDevice()->isBroken());
    EXPECT_EQ(wt.services.taskManager.deschedules(), 1) << "no worker was involved";
    EXPECT_TRUE(wt.services.creator.failed().empty());
    ASSERT_EQ(w.loadGraph(graph.get(), 0).get(), VEXA_OK);
    ASSERT_EQ(w.unloadGraph(graph.get(), true).get(), VEXA_OK);

    // A failed release of a graph the device holds breaks it, and its manager is told.
    const std::string out = captureStdout([&]() {
        // Any other failing release code breaks the device, is returned by the unload, and puts
        // the work thread on the creator's failed list.
        wt.script->deallocResults = {-2};
        EXPECT_EQ(w.unloadGraph(graph.get(), false).get(), -2);
    });
    EXPECT_TRUE(w.getDevice()->isBroken());
    EXPECT_FALSE(w.isHealthy());
    EXPECT_NE(out.find("Error: device(dev) is broken: deallocateGraph(g1) failed, rc=-2"), std::string::npos)
        << out;
    EXPECT_EQ(wt.services.creator.failed(), std::vector<WorkThread*>{&w});
}

TEST(WorkThreadTest, ASlaveLatchedOnADeviceErrorReportsItsWorkThread)
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    WorkThread& w = *wt.workThread;
    // Both the reset and the result read fail with -2 when the task runs.
    wt.script->resetCodes = {-2};
    wt.script->readResults = {-2};
    ASSERT_EQ(w.loadGraph(graph.get(), 0).get(), VEXA_OK);
    EXPECT_TRUE(w.isHealthy());
    auto tasks = makeTasks(graph.get(), 1);
    const std::string out = captureStdout([&]() {
        w.infer(tasks[0].get());
        ASSERT_TRUE(wt.services.ends.waitTotal(1));
    });
    // A task on a broken device goes back to the task manager instead of ending as done.
    EXPECT_EQ(wt.services.ends.of(tasks[0].get()), std::vector<std::string>{"returned"});
    EXPECT_NE(out.find("[WtdevS0] Error: device(dev) is broken: getResult failed, rc=-2"), std::string::npos)
        << out;
    EXPECT_FALSE(w.isHealthy());
    EXPECT_EQ(wt.services.creator.failed(), std::vector<WorkThread*>{&w});
}

TEST(WorkThreadTest, ResetAnswersThroughTheResultDispatcher)
{
    ScriptedWorkThread wt;
    VexaMsgReqBase request;
    // The answer carries the socket and the request pointer given here, with VEXA_OK.
    wt.workThread->reset(17, &request);
    std::vector<test::FakeResultDispatcher::ResetResponse> resets;
    ASSERT_TRUE(wt.services.resultDispatcher.waitResets(1, resets));
    EXPECT_EQ(resets[0].status, VEXA_OK);
    EXPECT_EQ(resets[0].socket, 17);
    EXPECT_EQ(resets[0].request, &request);
    EXPECT_EQ(wt.script->count("reset"), 1);
}

// Each report makes the device manager's threads work, and a client may send resets
// faster than they are done: a broken device is reported once.
TEST(WorkThreadTest, ABrokenDeviceIsReportedOnceHoweverOftenItIsResetOrUsed)
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    WorkThread& w = *wt.workThread;
    // Two failing releases: the first breaks the device, the second makes sure the later unload
    // also fails.
    wt.script->deallocResults = {-2, -2};
    captureStdout([&]() { EXPECT_EQ(w.unloadGraph(graph.get(), false).get(), -2); });
    ASSERT_TRUE(w.getDevice()->isBroken());

    VexaMsgReqBase requests[3];
    for (VexaMsgReqBase& request : requests)
        w.reset(1, &request);
    std::vector<test::FakeResultDispatcher::ResetResponse> resets;
    ASSERT_TRUE(wt.services.resultDispatcher.waitResets(3, resets));
    captureStdout([&]() { EXPECT_EQ(w.unloadGraph(graph.get(), false).get(), -2); });
    // Three resets and a second failed unload still leave a single entry in the creator's failed
    // list.
    EXPECT_EQ(wt.services.creator.failed(), std::vector<WorkThread*>{&w});
}

// A reset can stay in the hardware for a long time. The schedulers' and status
// printers' reads and the task scheduler's hand-over must not wait for it meanwhile:
// they run on threads that serve every device.
TEST(WorkThreadTest, ReadsAndTasksDoNotWaitForAResetInTheDevice)
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    WorkThread& w = *wt.workThread;
    ASSERT_EQ(w.loadGraph(graph.get(), 4).get(), VEXA_OK);
    {
        std::lock_guard<std::mutex> lock(wt.script->mutex);
        // While resetHeld is set, the script's reset blocks inside the device, with resetting set
        // to true.
        wt.script->resetHeld = true;
    }
    VexaMsgReqBase request;
    w.reset(3, &request);
    ASSERT_TRUE(wt.script->waitFor([&]() { return wt.script->resetting; }));

    auto tasks = makeTasks(graph.get(), 2);
    // Reads and infers run on their own thread; the reset is still blocked, so if any of them
    // waited for it, wait_for would time out.
    std::future<void> meanwhile = std::async(std::launch::async, [&]() {
        EXPECT_EQ(w.getRuntimePriority(graph.get()), 4);
        EXPECT_EQ(w.getLoadedGraphs(), std::set<VexaGraph*>{graph.get()});
        EXPECT_EQ(w.getSlaveStates().size(), 1u);
        w.getFps();
        for (auto& t : tasks)
            w.infer(t.get());
        EXPECT_TRUE(wt.services.ends.waitTotal(tasks.size()));
    });
    EXPECT_EQ(meanwhile.wait_for(test::kWaitLimit), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(wt.script->mutex);
        // Checked under the script's mutex before release, to prove the reads finished while the
        // reset was still in the device.
        EXPECT_TRUE(wt.script->resetting) << "the reads waited for the reset";
        wt.script->resetHeld = false;
        wt.script->changed.notify_all();
    }
    meanwhile.wait();
    for (auto& t : tasks)
        EXPECT_EQ(wt.services.ends.of(t.get()), std::vector<std::string>{"done 0"});
    std::vector<test::FakeResultDispatcher::ResetResponse> resets;
    ASSERT_TRUE(wt.services.resultDispatcher.waitResets(1, resets));
    EXPECT_EQ(resets[0].status, VEXA_OK);
}

TEST(WorkThreadTest, DestructionLetsAnUnloadWaitingForItsDescheduleFinish)
{
    auto graph = makeGraph(1, "graph one", "g1");
    ScriptedWorkThread wt;
    // The test answers the deschedule itself.
    wt.services.taskManager.onDescheduleWorker = [](WorkThread*, VexaGraph*) {};
    WorkThread* w = wt.workThread.get();
    ASSERT_EQ(w->loadGraph(graph.get(), 0).get(), VEXA_OK);
    auto tasks = makeTasks(graph.get(), 3);
    for (auto& t : tasks)
        w->infer(t.get());

    std::future<int> unload = w->unloadGraph(graph.get(), false);
    ASSERT_TRUE(wt.services.taskManager.waitDeschedules(1));
    std::thread destroyer([&wt]() { wt.workThread.reset(); });
    // The task scheduler's answer arrives while the work thread is going away.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w->notifyDescheduleWorkerDone(graph.get());
    destroyer.join();

    EXPECT_EQ(unload.get(), VEXA_OK);
    // All three queued tasks finish as done, and the graph is released once, despite the teardown.
    EXPECT_EQ(wt.services.ends.total(), tasks.size());
    for (auto& t : tasks)
        EXPECT_EQ(wt.services.ends.of(t.get()), std::vector<std::string>{"done 0"});
    EXPECT_EQ(wt.script->count("dealloc"), 1);
}

} // namespace
} // namespace vexa
