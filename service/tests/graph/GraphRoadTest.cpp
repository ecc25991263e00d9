/*
 * Runs one graph end to end through the real graph manager, task manager and device manager
 * creator over two simulated devices. The three are built in dependency order: graph manager
 * first, then the task manager that points back to it, then the creator that points to both. The
 * graph manager reaches the later two through the LateCreator and LateTasks adapters, whose
 * targets are filled in after construction. The test creates graph 1, runs ten tasks on it,
 * destroys it, and waits for each asynchronous step through the fake response and event logs.
 */
#include "service/src/graph/GraphManager.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/DeviceManagerCreator.h"
#include "service/src/device/worker/GraphInfoReader.h"
#include "service/src/device/worker/WorkThreadCaller.h"
#include "service/src/ports/DeviceGroupResponsePort.h"
#include "service/src/task/TaskManager.h"
#include "service/tests/support/FakeStatusPrinter.h"
#include "service/tests/support/GraphManagerTestSupport.h"
#include "service/tests/support/TaskTestSupport.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using test::waitUntil;

// The client manager as the graph manager asks it.
class ClientDirectory : public ClientDirectoryPort {
public:
    // Holds a reference, so the FakeClients object must outlive this directory.
    explicit ClientDirectory(test::FakeClients& clients) : m_clients(clients) {}
    VexaClient* getClient(uint64_t clientId) override { return m_clients.getClient(clientId); }
    // A client counts as alive exactly when FakeClients returns it for that id.
    bool isClientAlive(uint64_t clientId) override { return getClient(clientId) != nullptr; }
    int getClientSocket(uint64_t) override { return -1; }
    void enqueueNotifyUnregisterResponseSent(uint64_t) override {}

private:
    test::FakeClients& m_clients;
};

// The creator and the task manager are built after the graph manager that they report to.
class LateCreator : public GraphLoadPort {
public:
    // Forwards to creator, which must be set before the first graph is created or destroyed; the
    // test sets it just before enqueueCreateGraph.
    bool enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params) override
    {
        return creator->enqueueLoadGraph(graph, std::move(params));
    }
    bool enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params) override
    {
        return creator->enqueueUnloadGraph(graph, std::move(params));
    }
    DeviceManagerCreator* creator = nullptr;
};

class LateTasks : public TaskCancelPort {
public:
    // Forwards to taskManager, which is assigned once the TaskManager exists.
    void enqueueNotifyGraphInDestroy(VexaGraph* graph) override
    {
        taskManager->enqueueNotifyGraphInDestroy(graph);
    }
    void enqueueNotifyClientLeftGraph(uint64_t clientId, VexaGraph* graph) override
    {
        taskManager->enqueueNotifyClientLeftGraph(clientId, graph);
    }
    TaskManager* taskManager = nullptr;
};

class NoGroups : public DeviceGroupResponsePort {
public:
    // Takes ownership of the request and frees it, since no group responses are sent.
    void enqueueSendGroupDeviceResponse(int, int, VexaMsgReqBase* request) override { delete request; }
    void enqueueSendUngroupDeviceResponse(int, int, VexaMsgReqBase* request) override { delete request; }
};

// A graph created through the graph manager is placed by the real device side on
// simulated devices, runs tasks through the real task manager, and is deleted once
// given up, after the devices let it go and its tasks are gone.
TEST(GraphRoadTest, AGraphIsPlacedRunsTasksAndIsDeletedWhenGivenUp)
{
    // Two fake devices, so placement has more than one device to choose from.
    test::DeviceConfig config(test::fastFakeSettings(R"("fake_device_number": 2)"));
    test::EventLog log;
    test::FakeClients taskClients(log);
    ClientDirectory clients(taskClients);
    VexaClient cam(1, "cam", 1, 0, -1, config);
    taskClients.add(&cam);
    test::FakeResponses responses;
    test::FakeDispatcher taskResponses(log);
    WorkThreadCaller workThreads;
    GraphInfoReader graphInfo;
    NoGroups groups;
    test::FakeStatusPrinter printer;
    LateCreator lateCreator;
    LateTasks lateTasks;
    std::vector<std::unique_ptr<VexaMsgReqBase>> requests;
    // Each request stays owned by the vector for the whole test; the pointer it returns stays
    // valid even when the vector grows, because the unique_ptr target never moves.
    auto request = [&]() {
        requests.push_back(std::make_unique<VexaMsgReqBase>());
        return requests.back().get();
    };

    GraphManagerPorts graphPorts;
    graphPorts.clientManager = &clients;
    graphPorts.resultDispatcher = &responses;
    graphPorts.deviceManagerCreator = &lateCreator;
    graphPorts.graphInfo = &graphInfo;
    graphPorts.taskManager = &lateTasks;
    GraphManager graphs(graphPorts, config);

    TaskManagerPorts taskPorts;
    taskPorts.clientManager = &taskClients;
    taskPorts.graphManager = &graphs;
    taskPorts.resultDispatcher = &taskResponses;
    taskPorts.workThreads = &workThreads;
    TaskManager tasks("TaskManager", taskPorts, config);
    taskResponses.attach(&tasks);
    lateTasks.taskManager = &tasks;
    test::DestroyingResults results(log, tasks);

    DeviceManagerCreator creator(DeviceManagerCreatorPorts{WorkerPorts{&tasks, &results, nullptr},
                                                           &graphs, &groups, &taskClients,
                                                           &printer},
                                 config);
    // Bound before the first create, which is the first call that reaches the creator.
    lateCreator.creator = &creator;

    graphs.enqueueCreateGraph(1, test::memoryGraph("net bytes", "net"), 7, request());
    ASSERT_TRUE(responses.waitCount(test::Answer::CREATE, 1));
    const test::Answer created = responses.of(test::Answer::CREATE)[0];
    ASSERT_EQ(created.status, VEXA_OK);
    ASSERT_EQ(created.graphId, 1u);
    VexaGraph* graph = graphs.getGraph(1);
    ASSERT_NE(graph, nullptr);
    // Placement has finished by the time the create answer arrives, so at least one device is
    // already cached.
    EXPECT_GE(graph->getCachedDeviceNum(), 1);

    const uint64_t n = 10;
    for (uint64_t seq = 1; seq <= n; ++seq) {
        auto* taskRequest = new VexaMsgReqBase();
        // Sequence numbers run from 1 to n, giving ten distinct task requests.
        taskRequest->set_req_seq_no(seq);
        tasks.enqueueCreateTask(1, 1, test::noBuffers(), 7, taskRequest);
    }
    // Done means every task logged its result and the task manager has released all ten tasks.
    ASSERT_TRUE(waitUntil([&] { return log.count("done ") == n && tasks.getTaskNum() == 0; }));
    EXPECT_EQ(graph->getInferTimes(), n);

    // Client 1 gives up graph 1; the answer comes back before the graph is actually deleted.
    graphs.enqueueDestroyGraph(1, 1, "", 7, request());
    ASSERT_TRUE(responses.waitCount(test::Answer::DESTROY, 1));
    EXPECT_EQ(responses.of(test::Answer::DESTROY)[0].status, VEXA_OK);
    // Deletion waits for the devices to unload the graph and for its tasks to go, so the graph
    // count is polled.
    EXPECT_TRUE(waitUntil([&] { return graphs.getGraphNum() == 0; }));
    EXPECT_EQ(graphs.getGraph(1), nullptr);
}

} // namespace
} // namespace vexa
