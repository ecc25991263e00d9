/*
 * Tests the load, unload and plugout status-change operations against a work thread on a simulated
 * device. Each operation comes from a factory that returns null for null arguments, and is then
 * run by execute followed by wait. Return codes, runtime priority, active device counts and
 * removed workers are checked after wait, since some are not visible before it. SimulatedWorker
 * confirms deschedule requests at once, so unloads finish without a real scheduler. A scripted
 * device supplies a failing allocation result to show that a device's error code passes through.
 */
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using test::DeviceConfig;
using test::DeviceScript;
using test::FakeServices;
using test::ScriptedDevice;
using test::captureStdout;
using test::countOccurrences;
using test::fastFakeSettings;
using test::makeGraph;
using test::run;

// A work thread on a simulated device whose deschedules are confirmed at once, as
// the task scheduler confirms them.
struct SimulatedWorker {
    SimulatedWorker() : workThread("Fake0", 0, 8, 4, services.ports(), config)
    {
        // The callback calls straight back into the same work thread, so a deschedule is confirmed
        // before the request returns.
        services.taskManager.onDescheduleWorker = [](WorkThread* wt, VexaGraph* graph) {
            wt->notifyDescheduleWorkerDone(graph);
        };
    }
    // Members are built in declaration order, so config and services exist before workThread's
    // constructor reads them.
    DeviceConfig config{fastFakeSettings()};
    FakeServices services;
    WorkThread workThread;
};

TEST(StatusChangeOperationTest, LoadAndUnloadReportTheWorkThreadsCode)
{
    auto graph = makeGraph(1, "graph one", "g1");
    SimulatedWorker sim;

    auto load = LoadGraphOperation::create(graph.get(), &sim.workThread, 6);
    ASSERT_TRUE(load);
    load->execute();
    EXPECT_EQ(load->getRetCode(), 0) << "nothing is read before wait";
    load->wait();
    EXPECT_EQ(load->getRetCode(), VEXA_OK);
    // The priority passed to create, 6, is the one the work thread records for the graph.
    EXPECT_EQ(sim.workThread.getRuntimePriority(graph.get()), 6);
    EXPECT_EQ(graph->getActiveDeviceNum(), 1);

    auto unload = run(UnloadGraphOperation::create(graph.get(), &sim.workThread, false));
    EXPECT_EQ(unload->getRetCode(), VEXA_OK);
    EXPECT_EQ(sim.workThread.getLoadedGraphCount(), 0u);
    EXPECT_EQ(graph->getActiveDeviceNum(), 0);

    // A failing load carries the device's code.
    DeviceConfig config;
    auto script = std::make_shared<DeviceScript>();
    // The first allocation on this device returns -7, and the failed load reports that code
    // unchanged.
    script->allocResults = {-7};
    FakeServices services;
    // The factory swaps the default device for a ScriptedDevice that shares the script above.
    WorkThread scripted("dev", 0, 8, 4, services.ports(), config, [&](const std::string& name) {
        return std::make_unique<ScriptedDevice>(name, config, script);
    });
    std::shared_ptr<StatusChangeOperation> failed;
    // Output is captured so the error the failed load logs does not reach the test log.
    captureStdout([&]() { failed = run(LoadGraphOperation::create(graph.get(), &scripted, 0)); });
    EXPECT_EQ(failed->getRetCode(), -7);
}

TEST(StatusChangeOperationTest, MatchNamesTheGraphAndTheRequestType)
{
    auto g1 = makeGraph(1, "graph one", "g1");
    auto g2 = makeGraph(2, "graph two", "g2");
    SimulatedWorker sim;
    auto load = LoadGraphOperation::create(g1.get(), &sim.workThread, 0);
    auto unload = UnloadGraphOperation::create(g1.get(), &sim.workThread, true);
    auto plugout = PlugoutWorkerOperation::create(&sim.workThread);

    struct Case {
        StatusChangeOperation* op;
        VexaGraph* graph;
        StatusChangeRequestType type;
        // A match needs both the graph and the request type to agree; a plugout matches none of
        // the cases, even REMOVE_WORKER with a null graph.
        bool match;
    } const cases[] = {
        {load.get(), g1.get(), LOAD_GRAPH, true},
        {load.get(), g1.get(), UNLOAD_GRAPH, false},
        {load.get(), g2.get(), LOAD_GRAPH, false},
        {unload.get(), g1.get(), UNLOAD_GRAPH, true},
        {unload.get(), g1.get(), LOAD_GRAPH, false},
        {unload.get(), g2.get(), UNLOAD_GRAPH, false},
        {plugout.get(), g1.get(), LOAD_GRAPH, false},
        {plugout.get(), g1.get(), UNLOAD_GRAPH, false},
        {plugout.get(), nullptr, REMOVE_WORKER, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(cases[i].op->match(cases[i].graph, cases[i].type), cases[i].match) << "case " << i;
}

TEST(StatusChangeOperationTest, CreateRefusesNullArguments)
{
    auto graph = makeGraph(1, "graph one", "g1");
    SimulatedWorker sim;
    const std::string out = captureStdout([&]() {
        EXPECT_FALSE(LoadGraphOperation::create(nullptr, &sim.workThread, 0));
        EXPECT_FALSE(LoadGraphOperation::create(graph.get(), nullptr, 0));
        EXPECT_FALSE(UnloadGraphOperation::create(nullptr, &sim.workThread, false));
        EXPECT_FALSE(UnloadGraphOperation::create(graph.get(), nullptr, false));
        EXPECT_FALSE(PlugoutWorkerOperation::create(nullptr));
    });
    // Each of the five refused calls logs the message once.
    EXPECT_EQ(countOccurrences(out, "Forbid nullptr as input parameter"), 5u) << out;
}

TEST(StatusChangeOperationTest, PlugoutUnloadsEveryGraphThenReportsTheWorkThread)
{
    auto g1 = makeGraph(1, "graph one", "g1");
    auto g2 = makeGraph(2, "graph two", "g2");
    SimulatedWorker sim;
    ASSERT_EQ(sim.workThread.loadGraph(g1.get(), 0).get(), VEXA_OK);
    ASSERT_EQ(sim.workThread.loadGraph(g2.get(), 0).get(), VEXA_OK);

    auto plugout = PlugoutWorkerOperation::create(&sim.workThread);
    plugout->execute();
    // After execute alone the creator has not yet been told that the worker is gone.
    EXPECT_TRUE(sim.services.creator.removed().empty()) << "reported only by wait";
    plugout->wait();
    EXPECT_EQ(sim.workThread.getLoadedGraphCount(), 0u);
    EXPECT_EQ(g1->getActiveDeviceNum(), 0);
    EXPECT_EQ(g2->getActiveDeviceNum(), 0);
    // Two graphs were loaded, so unloading them sends one deschedule each.
    EXPECT_EQ(sim.services.taskManager.deschedules(), 2);
    // The worker is reported removed only after its graphs are unloaded.
    EXPECT_EQ(sim.services.creator.removed(), std::vector<WorkThread*>{&sim.workThread});
    EXPECT_EQ(plugout->getRetCode(), 0);
}

TEST(StatusChangeOperationTest, PlugoutOfAnEmptyWorkThreadStillReportsIt)
{
    SimulatedWorker sim;
    auto plugout = run(PlugoutWorkerOperation::create(&sim.workThread));
    EXPECT_EQ(sim.services.creator.removed(), std::vector<WorkThread*>{&sim.workThread});
    // With no graph loaded no deschedule is sent, yet the worker is still reported removed.
    EXPECT_EQ(sim.services.taskManager.deschedules(), 0);
}

} // namespace
} // namespace vexa
