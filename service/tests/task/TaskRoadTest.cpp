#include "service/src/task/TaskManager.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/device/worker/WorkThreadCaller.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "service/src/ports/WorkerPorts.h"
#include "service/src/task/TaskManagerLink.h"
#include "service/tests/support/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vexa {
namespace {

using test::waitUntil;

class NoCreator : public DeviceManagerCreatorPort {
public:
    void enqueueRemoveWorkerDone(WorkThread*) override {}
    void enqueueWorkerFailed(WorkThread*) override {}
};

// The task manager's surroundings on the road: fake managers and dispatcher, real
// work threads on simulated devices.
struct Road {
    TaskManagerPorts ports()
    {
        return TaskManagerPorts{&clients, &graphs, &dispatcher, &workThreads};
    }

    test::DeviceConfig config{test::fastFakeSettings()};
    test::EventLog log;
    test::FakeClients clients{log};
    test::FakeGraphs graphs{log};
    test::FakeDispatcher dispatcher{log};
    WorkThreadCaller workThreads;
    NoCreator creator;
};

// Tasks of two clients run on two work threads with simulated devices, through the
// real task manager, scheduler, work threads and slave workers.
TEST(TaskRoadTest, TasksRunOnSimulatedDevicesAndTheGraphLeavesCleanly)
{
    Road road;
    test::DeviceConfig& config = road.config;
    test::EventLog& log = road.log;
    VexaClient cam(1, "cam", 1, 0, -1, config);
    VexaClient mic(2, "mic", 1, 0, -1, config);
    road.clients.add(&cam);
    road.clients.add(&mic);
    auto graph = test::makeGraph(5, "graph bytes", "net");
    graph->addClient(2, "net"); // joined by the second client
    road.graphs.add(graph.get());

    TaskManager manager("TaskManager", road.ports(), config);
    road.dispatcher.attach(&manager);
    test::DestroyingResults results(log, manager);
    const WorkerPorts workerPorts{&manager, &results, &road.creator};
    WorkThread fake0("Fake0", 0, 8, 4, workerPorts, config);
    WorkThread fake1("Fake1", 0, 8, 4, workerPorts, config);
    ASSERT_EQ(fake0.loadGraph(graph.get(), 1).get(), VEXA_OK);
    ASSERT_EQ(fake1.loadGraph(graph.get(), 1).get(), VEXA_OK);

    const uint64_t n = 40;
    for (uint64_t seq = 1; seq <= n; ++seq) {
        auto* request = new VexaMsgReqBase();
        request->set_req_seq_no(seq);
        manager.enqueueCreateTask(seq % 2 + 1, 5, test::noBuffers(), 7, request);
    }
    ASSERT_TRUE(waitUntil([&] { return log.count("done ") == n && manager.getTaskNum() == 0; }));
    EXPECT_EQ(log.count("create "), n);
    for (uint64_t id = 1; id <= n; ++id)
        EXPECT_TRUE(log.has("done " + std::to_string(id) + " status=0")) << id;
    EXPECT_EQ(cam.getTaskNum() + mic.getTaskNum(), 0);
    EXPECT_EQ(graph->getInferTimes(), n);
    EXPECT_EQ(graph->getWaitTaskNum(), 0u);

    // Unloading goes through the scheduler, which releases each slave worker.
    auto unload0 = fake0.unloadGraph(graph.get(), false);
    auto unload1 = fake1.unloadGraph(graph.get(), false);
    EXPECT_EQ(unload0.get(), VEXA_OK);
    EXPECT_EQ(unload1.get(), VEXA_OK);
    manager.enqueueNotifyGraphInDestroy(graph.get());
    EXPECT_TRUE(waitUntil([&] { return log.has("graphDone net"); }));
}

// The daemon's components go before the device side: a graph unloaded then (a device
// plugged out during the stop) is not left waiting for a task manager that is gone.
TEST(TaskRoadTest, AWorkerUnloadsAfterTheTaskManagerIsGone)
{
    Road road;
    auto graph = test::makeGraph(5, "graph bytes", "net");
    std::unique_ptr<TaskManager> manager(new TaskManager("TaskManager", road.ports(), road.config));
    TaskManagerLink link(road.workThreads);
    link.attach(manager.get());
    test::DestroyingResults results(road.log, *manager);
    WorkThread fake0("Fake0", 0, 8, 4, WorkerPorts{&link, &results, &road.creator}, road.config);
    ASSERT_EQ(fake0.loadGraph(graph.get(), 1).get(), VEXA_OK);

    link.detach();
    manager.reset();
    auto unload = fake0.unloadGraph(graph.get(), false);
    if (unload.wait_for(test::kWaitLimit) != std::future_status::ready) {
        fake0.notifyDescheduleWorkerDone(graph.get()); // lets the test end
        FAIL() << "the unload waits for a deschedule answer that never comes";
    }
    EXPECT_EQ(unload.get(), VEXA_OK);
    EXPECT_EQ(fake0.getLoadedGraphCount(), 0u);
}

} // namespace
} // namespace vexa
