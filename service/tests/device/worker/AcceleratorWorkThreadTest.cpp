// Work thread and status-change operations on an emulated accelerator: real graph
// allocation and caching, queues and shared-memory buffers, injected faults and the
// hardware reset they cause.

#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/WorkThread.h"

#include "service/tests/support/AcceleratorTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <deque>

namespace vexa {
namespace {

using test::FakeServices;
using test::run;

constexpr uint32_t kIn = 512;
constexpr uint32_t kOut = 64;

class AcceleratorWorkThreadTest : public test::AcceleratorTest {
protected:
    // One accelerator on the bus, its work thread opened as the device manager opens
    // it, and a graph whose inferences take latencyUs each.
    void start(uint32_t latencyUs = 0)
    {
        addDevice();
        daxemu::GraphSpec spec = graphSpec(kIn, kOut);
        spec.latencyUs = latencyUs;
        m_graphBytes = daxemu::buildGraph(spec);
        m_net = makeGraph(1, spec, "net");
        m_workThread = std::make_unique<WorkThread>(kDevice, 0, 8, 4, m_services.ports(), m_config);
        ASSERT_TRUE(m_workThread->isActive());
        m_services.taskManager.onDescheduleWorker = [](WorkThread* wt, VexaGraph* graph) {
            wt->notifyDescheduleWorkerDone(graph);
        };
    }

    test::ClientTask& addTask()
    {
        m_tasks.push_back(test::makeClientTask(m_tasks.size() + 1, m_net.get(), m_graphBytes, kIn, kOut));
        return m_tasks.back();
    }
    std::vector<std::string> ends(const test::ClientTask& job) { return m_services.ends.of(job.task.get()); }

    std::vector<uint8_t> m_graphBytes;
    std::unique_ptr<VexaGraph> m_net;
    FakeServices m_services;
    std::unique_ptr<WorkThread> m_workThread;
    std::deque<test::ClientTask> m_tasks;
};

// Churn on a small device: a graph moved away with its cache kept is evicted by the
// next load, and its later full unload finds nothing to release. That must leave the
// device serving, not refusing every later graph.
TEST_F(AcceleratorWorkThreadTest, UnloadOfAGraphEvictedByALaterLoadLeavesTheDeviceServing)
{
    addDevice(64);
    m_workThread = std::make_unique<WorkThread>(kDevice, 0, 8, 4, m_services.ports(), m_config);
    ASSERT_TRUE(m_workThread->isActive());
    m_services.taskManager.onDescheduleWorker = [](WorkThread* wt, VexaGraph* graph) {
        wt->notifyDescheduleWorkerDone(graph);
    };
    auto first = makeGraph(1, graphSpec(kIn, kOut, 40, 1), "first");
    auto second = makeGraph(2, graphSpec(kIn, kOut, 40, 2), "second");
    auto third = makeGraph(3, graphSpec(kIn, kOut, 20, 3), "third");

    ASSERT_EQ(m_workThread->loadGraph(first.get(), 0).get(), VEXA_OK);
    ASSERT_EQ(m_workThread->unloadGraph(first.get(), true).get(), VEXA_OK);
    EXPECT_EQ(first->getCachedDeviceNum(), 1) << "kept in the device's cache";
    // Measured at an earlier load, as under churn: room is made before it is allocated.
    second->setMemoryRequirement(40);
    ASSERT_EQ(m_workThread->loadGraph(second.get(), 0).get(), VEXA_OK);
    EXPECT_EQ(first->getCachedDeviceNum(), 0) << "evicted to make room";

    // The destroy of the evicted graph reaches the device directly (it has no worker).
    EXPECT_EQ(m_workThread->unloadGraph(first.get(), false).get(), VEXA_OK);
    EXPECT_FALSE(m_workThread->getDevice()->isBroken());
    EXPECT_TRUE(m_workThread->isHealthy());
    EXPECT_TRUE(m_services.creator.failed().empty());
    ASSERT_EQ(m_workThread->unloadGraph(second.get(), false).get(), VEXA_OK);
    EXPECT_EQ(m_workThread->loadGraph(third.get(), 0).get(), VEXA_OK);
    EXPECT_TRUE(booted());
    m_workThread.reset(); // before the graphs it holds
}

TEST_F(AcceleratorWorkThreadTest, AnOutOfMemoryInputLoadIsRetriedThenFinishedWithTheFourthFailure)
{
    const struct {
        int failures;
        std::vector<std::string> ends;
        bool output;
    } cases[] = {
        {2, {"returned", "returned", "done 0"}, true},
        {4, {"returned", "returned", "returned", "done -3"}, false},
    };
    start();
    m_services.taskManager.onReturnTask = [this](VexaTask* task) { m_workThread->infer(task); };
    ASSERT_EQ(m_workThread->loadGraph(m_net.get(), 0).get(), VEXA_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        fault("fail daxFifoWriteElem -3 count=" + std::to_string(c.failures));
        test::ClientTask& job = addTask();
        const size_t before = m_services.ends.total();
        m_workThread->infer(job.task.get());
        ASSERT_TRUE(m_services.ends.waitTotal(before + c.ends.size()));
        EXPECT_EQ(ends(job), c.ends);
        EXPECT_EQ(job.outputArrived(), c.output);
        clearFaults();
    }
    EXPECT_TRUE(booted()) << "out of memory never resets the device";
    EXPECT_EQ(m_workThread->getSlaveStates(), std::vector<std::string>{"WAIT_TASK"});
}

TEST_F(AcceleratorWorkThreadTest, AFailedResultReadResetsTheDeviceAndLatchesTheWorker)
{
    start();
    ASSERT_EQ(m_workThread->loadGraph(m_net.get(), 0).get(), VEXA_OK);
    fault("fail daxFifoReadElem -2 count=1");
    test::ClientTask& first = addTask();
    m_workThread->infer(first.task.get());
    ASSERT_TRUE(m_services.ends.waitTotal(1));
    EXPECT_EQ(ends(first), std::vector<std::string>{"returned"});
    EXPECT_FALSE(booted()) << "the failure reset the hardware";
    EXPECT_EQ(m_workThread->getSlaveStates(), std::vector<std::string>{"DAX_ERROR"});

    const int schedules = m_services.taskManager.schedules();
    test::ClientTask& second = addTask();
    m_workThread->infer(second.task.get());
    EXPECT_EQ(ends(second), std::vector<std::string>{"returned"}) << "handed back at once";
    EXPECT_EQ(m_services.taskManager.schedules(), schedules);

    // The device is going away: its worker is emptied and reported all the same.
    run(PlugoutWorkerOperation::create(m_workThread.get()));
    EXPECT_EQ(m_workThread->getLoadedGraphCount(), 0u);
    EXPECT_EQ(m_services.creator.removed(), std::vector<WorkThread*>{m_workThread.get()});
}

// An out-of-memory failure after the input went into its queue, or before the result
// came out of its queue, leaves an element behind. Retried on the same worker, the
// task would be answered from the leftover and every later task with its
// predecessor's output. The worker must stop instead and hand its tasks on.
class ElementLeftInAQueueTest : public AcceleratorWorkThreadTest, public ::testing::WithParamInterface<const char*> {
};

TEST_P(ElementLeftInAQueueTest, StopsTheWorkerBeforeAnyTaskGetsAnothersOutput)
{
    start();
    ASSERT_EQ(m_workThread->loadGraph(m_net.get(), 0).get(), VEXA_OK);
    fault(GetParam());
    size_t expectedEnds = 0;
    auto runOnce = [&](test::ClientTask& job) {
        m_workThread->infer(job.task.get());
        ASSERT_TRUE(m_services.ends.waitTotal(++expectedEnds));
    };
    test::ClientTask& a = addTask();
    runOnce(a);
    ASSERT_EQ(ends(a), std::vector<std::string>{"returned"});
    // The scheduler may hand a task back to a worker that still asks for work.
    if (m_workThread->getSlaveStates() != std::vector<std::string>{"DAX_ERROR"})
        runOnce(a);
    test::ClientTask& b = addTask();
    runOnce(b);

    for (const test::ClientTask* job : {&a, &b}) {
        const std::vector<std::string> got = ends(*job);
        ASSERT_FALSE(got.empty());
        if (got.back() == "done 0") {
            EXPECT_TRUE(job->outputArrived()) << "task " << job->task->getId() << " got another's output";
        }
    }
    EXPECT_EQ(ends(a), std::vector<std::string>{"returned"}) << "to run elsewhere";
    EXPECT_EQ(ends(b), std::vector<std::string>{"returned"}) << "handed back by the stopped worker";
    EXPECT_EQ(m_workThread->getSlaveStates(), std::vector<std::string>{"DAX_ERROR"});
    EXPECT_FALSE(booted()) << "only a reset empties the queues";
    EXPECT_EQ(m_services.creator.failed(), std::vector<WorkThread*>{m_workThread.get()});
    run(PlugoutWorkerOperation::create(m_workThread.get()));
}

INSTANTIATE_TEST_SUITE_P(OutOfMemoryBetweenInputAndResult, ElementLeftInAQueueTest,
                         ::testing::Values("fail daxGraphQueueInference -3 count=1",
                                           "fail daxFifoReadElem -3 count=1"));

// Graphs without inputs or outputs pass the daemon's format check and are refused at
// allocation: a client's fault, which must not take the device from the graphs of
// every other client.
TEST_F(AcceleratorWorkThreadTest, AGraphWithoutInputsOrOutputsIsRefusedAndTheDeviceServesOn)
{
    start();
    ASSERT_EQ(m_workThread->loadGraph(m_net.get(), 0).get(), VEXA_OK);
    const struct {
        const char* what;
        bool noOutputs; // else no inputs
    } cases[] = {{"no inputs", false}, {"no outputs", true}};
    uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daxemu::GraphSpec spec = graphSpec(kIn, kOut, 10, static_cast<uint8_t>(id));
        (c.noOutputs ? spec.outputs : spec.inputs).clear();
        auto bad = makeGraph(id++, spec, "bad");
        EXPECT_EQ(m_workThread->loadGraph(bad.get(), 0).get(), VEXA_ERROR_INVALID_GRAPH);
        EXPECT_EQ(bad->getCachedDeviceNum(), 0);
    }
    EXPECT_TRUE(booted());
    EXPECT_TRUE(m_workThread->isHealthy());
    EXPECT_TRUE(m_services.creator.failed().empty());
    EXPECT_EQ(m_workThread->getSlaveStates(), std::vector<std::string>{"WAIT_TASK"});

    test::ClientTask& job = addTask();
    m_workThread->infer(job.task.get());
    ASSERT_TRUE(m_services.ends.waitTotal(1));
    EXPECT_EQ(ends(job), std::vector<std::string>{"done 0"});
    EXPECT_TRUE(job.outputArrived());
}

TEST_F(AcceleratorWorkThreadTest, UnloadWaitsForRunningInferencesAndCanKeepTheGraphCached)
{
    start(20000);
    ASSERT_EQ(run(LoadGraphOperation::create(m_net.get(), m_workThread.get(), 0))->getRetCode(), VEXA_OK);
    for (int i = 0; i < 3; ++i)
        m_workThread->infer(addTask().task.get());

    auto unload = run(UnloadGraphOperation::create(m_net.get(), m_workThread.get(), true));
    EXPECT_EQ(unload->getRetCode(), VEXA_OK);
    EXPECT_EQ(m_net->getInferTimes(), 3u) << "every result was read before the graph went";
    ASSERT_TRUE(m_services.ends.waitTotal(3));
    for (const test::ClientTask& job : m_tasks) {
        EXPECT_EQ(ends(job), std::vector<std::string>{"done 0"});
        EXPECT_TRUE(job.outputArrived());
    }
    EXPECT_EQ(m_workThread->getLoadedGraphCount(), 0u);
    EXPECT_EQ(m_net->getCachedDeviceNum(), 1) << "kept allocated on the device";
    EXPECT_EQ(m_net->getActiveDeviceNum(), 0);

    // Without a worker the unload goes to the master, which releases the cached graph.
    auto release = run(UnloadGraphOperation::create(m_net.get(), m_workThread.get(), false));
    EXPECT_EQ(release->getRetCode(), VEXA_OK);
    EXPECT_EQ(m_net->getCachedDeviceNum(), 0);

    run(PlugoutWorkerOperation::create(m_workThread.get()));
    EXPECT_EQ(m_services.creator.removed(), std::vector<WorkThread*>{m_workThread.get()});
    EXPECT_TRUE(booted());
}

} // namespace
} // namespace vexa
