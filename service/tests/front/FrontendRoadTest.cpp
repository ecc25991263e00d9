// A registered client's tasks on their whole road: the client manager, the task
// manager and its scheduler, a work thread with a simulated device, and every answer
// through the result dispatcher.

#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/device/worker/WorkThreadCaller.h"
#include "service/src/front/ClientManager.h"
#include "service/src/front/InfoPrinter.h"
#include "service/src/front/ResponseWriter.h"
#include "service/src/front/ResultDispatcher.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "service/src/ports/WorkerPorts.h"
#include "service/src/task/TaskManager.h"
#include "service/tests/support/FrontendTestSupport.h"
#include "service/tests/support/TaskTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"
#include "utils/Poller.h"
#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace vexa {
namespace {

using test::waitUntil;

constexpr int kSocket = (1 << 20) + 5; // names no connection

class NoCreator : public DeviceManagerCreatorPort {
public:
    void enqueueRemoveWorkerDone(WorkThread*) override {}
    void enqueueWorkerFailed(WorkThread*) override {}
};

// The managers and the status printer wired to each other as the daemon wires them.
struct Managers {
    Managers(const ServiceConfigParser& config, test::FakeGraphs& graphs, ResponseWriter& writer,
             ClientDestroyPort& graphSide, MainLoopPort& mainLoop)
        : printer(config, printerPorts()),
          dispatcher(dispatcherPorts(writer), config),
          tasks("TaskManager", taskPorts(graphs), config),
          clients(clientPorts(graphSide, mainLoop), config)
    {
    }
    ~Managers() { printer.stop(); }

    InfoPrinterPorts printerPorts()
    {
        InfoPrinterPorts p;
        p.resultDispatcher = &dispatcher;
        p.clientManager = &clients;
        return p;
    }
    ResultDispatcherPorts dispatcherPorts(ResponseWriter& writer)
    {
        ResultDispatcherPorts p;
        p.clientManager = &clients;
        p.taskManager = &tasks;
        p.infoPrinter = &printer;
        p.writer = &writer;
        return p;
    }
    TaskManagerPorts taskPorts(test::FakeGraphs& graphs)
    {
        TaskManagerPorts p;
        p.clientManager = &clients;
        p.graphManager = &graphs;
        p.resultDispatcher = &dispatcher;
        p.workThreads = &workThreads;
        return p;
    }
    ClientManagerPorts clientPorts(ClientDestroyPort& graphSide, MainLoopPort& mainLoop)
    {
        ClientManagerPorts p;
        p.resultDispatcher = &dispatcher;
        p.graphManager = &graphSide;
        p.taskManager = &tasks;
        p.infoPrinter = &printer;
        p.mainLoop = &mainLoop;
        p.connections = &openConnections;
        return p;
    }

    test::OpenConnections openConnections;
    WorkThreadCaller workThreads;
    // Destroyed from the last: the client manager, then the task manager.
    InfoPrinter printer;
    ResultDispatcher dispatcher;
    TaskManager tasks;
    ClientManager clients;
};

VexaMsgReqBase* infer(uint64_t clientId, uint64_t seq)
{
    return test::newRequest(VEXA_MESSAGE_INFER_TASK_REQ, clientId, seq);
}

class FrontendRoadTest : public ::testing::Test {
protected:
    // The status printer's snapshot pipe.
    IPC::test::RuntimeDir dir;
};

TEST_F(FrontendRoadTest, ResultsFollowTheirCreateResponsesAndALeavingClientWaitsForItsTask)
{
    test::DeviceConfig config;
    test::EventLog log;
    test::FakeGraphs graphs(log);
    test::FakeWriter writer;
    test::FakeClientDestroy graphSide;
    test::FakeMainLoop mainLoop;
    NoCreator creator;
    Managers m(config, graphs, writer, graphSide, mainLoop);
    auto graph = test::makeGraph(5, "graph bytes", "net");
    graphs.add(graph.get());
    // A device whose results the test can hold back, so a task is surely on it when
    // its client leaves, however slowly the machine runs.
    auto script = std::make_shared<test::DeviceScript>();
    WorkThread worker("dev", 0, 8, 4, WorkerPorts{&m.tasks, &m.dispatcher, &creator}, config,
                      [&](const std::string& name) {
                          return std::make_unique<test::ScriptedDevice>(name, config, script);
                      });
    ASSERT_EQ(worker.loadGraph(graph.get(), 1).get(), VEXA_OK);

    m.clients.enqueueRegisterClient("cam", 1, 0, kSocket,
                                    test::newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1));
    ASSERT_TRUE(writer.waitSent(1));
    const uint64_t id = writer.all()[0].message.header().client_id();
    ASSERT_EQ(id, 1u);

    const uint64_t n = 4;
    for (uint64_t seq = 2; seq < 2 + n; ++seq)
        m.tasks.enqueueCreateTask(id, 5, test::noBuffers(), kSocket, infer(id, seq));
    ASSERT_TRUE(waitUntil([&] { return writer.ofType(VEXA_MESSAGE_TASK_DONE_MSG).size() == n; }));
    ASSERT_TRUE(waitUntil([&] { return m.tasks.getTaskNum() == 0; }));

    // Each task's create response before its result.
    std::map<uint64_t, size_t> created;
    const auto sent = writer.all();
    for (size_t i = 0; i < sent.size(); ++i) {
        const VexaMsgRspBase& msg = sent[i].message;
        EXPECT_EQ(sent[i].socket, kSocket);
        if (msg.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP) {
            created[msg.infer_task().task_id()] = i;
        } else if (msg.header().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG) {
            const uint64_t taskId = msg.task_done().task_id();
            ASSERT_TRUE(created.count(taskId)) << taskId;
            EXPECT_LT(created[taskId], i);
            EXPECT_EQ(msg.task_done().status(), VEXA_OK);
            // Task ids and request numbers both count up from their first.
            EXPECT_EQ(msg.task_done().req_seq_no(), taskId + 1);
        }
    }

    // The client leaves while a task runs: it is answered, but stays until the task
    // is gone, and the task's result goes nowhere.
    const size_t before = writer.all().size();
    script->setGate([] { return false; });
    m.tasks.enqueueCreateTask(id, 5, test::noBuffers(), kSocket, infer(id, 10));
    ASSERT_TRUE(writer.waitSent(before + 1));
    ASSERT_TRUE(script->waitFor([&] { return script->onDevice == 1; }));
    m.clients.enqueueUnregisterClient(id, kSocket,
                                      test::newRequest(VEXA_MESSAGE_UNREGISTER_REQ, id, 11));
    ASSERT_TRUE(writer.waitSent(before + 2));
    EXPECT_EQ(writer.all().back().message.header().msg_type(), VEXA_MESSAGE_UNREGISTER_RSP);
    EXPECT_TRUE(m.clients.hasClients());
    EXPECT_EQ(m.tasks.getTaskNum(), 1u);
    EXPECT_EQ(graphSide.count(id), 1u);

    script->setGate([] { return true; });
    ASSERT_TRUE(waitUntil([&] { return mainLoop.events == 1; }));
    EXPECT_FALSE(m.clients.hasClients());
    EXPECT_EQ(m.tasks.getTaskNum(), 0u);
    EXPECT_EQ(writer.ofType(VEXA_MESSAGE_TASK_DONE_MSG).size(), n);
    // The dispatcher lets the client's pool go on its own pool, after the deletion.
    EXPECT_TRUE(waitUntil([&] { return m.dispatcher.getClientPoolNum() == 0u; }));

    EXPECT_EQ(worker.unloadGraph(graph.get(), false).get(), VEXA_OK);
}

TEST_F(FrontendRoadTest, ClientRemovedWhileItsAnswerIsWrittenKeepsItsConnectionUntilTheWriteEnds)
{
    test::DeviceConfig config;
    test::EventLog log;
    test::FakeGraphs graphs(log);
    test::FakeClientDestroy graphSide;
    test::FakeMainLoop mainLoop;
    IPC::Poller poller;
    IPC::IpcEvent evt;
    int deletions = 0;
    auto* conn = new test::SlowConnection(&poller, &deletions);
    Managers m(config, graphs, ResponseWriter::framing(), graphSide, mainLoop);

    m.clients.enqueueRegisterClient("cam", 1, 0, conn->fd(),
                                    test::newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1));
    ASSERT_TRUE(conn->waitEntered(1));
    // Its pipe closes while the answer is on the way: with no task it is removed at
    // once, and its deletion closes the connection.
    m.clients.closeClient(conn->fd());
    ASSERT_TRUE(waitUntil([&] { return mainLoop.events == 1; }));
    EXPECT_FALSE(m.clients.hasClients());
    poller.wait(&evt, 0);
    EXPECT_EQ(deletions, 0);

    conn->open();
    EXPECT_TRUE(waitUntil([&] {
        poller.wait(&evt, 0);
        return deletions == 1;
    }));
}

// The front door's components with one client, "cam" (id 1 on kSocket), registering.
struct CamAtTheFrontDoor {
    CamAtTheFrontDoor() : graphs(log), m(config, graphs, writer, graphSide, mainLoop)
    {
        m.clients.enqueueRegisterClient("cam", 1, 0, kSocket,
                                        test::newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1));
    }

    test::DeviceConfig config;
    test::EventLog log;
    test::FakeGraphs graphs;
    test::FakeWriter writer;
    test::FakeClientDestroy graphSide;
    test::FakeMainLoop mainLoop;
    Managers m;
};

TEST_F(FrontendRoadTest, StatusQueryIsAnsweredFromTheServiceAndClientParts)
{
    CamAtTheFrontDoor front;
    Managers& m = front.m;
    test::FakeWriter& writer = front.writer;
    ASSERT_TRUE(writer.waitSent(1));

    for (uint64_t type : {1u, 8u}) {
        auto* query = test::newRequest(VEXA_MESSAGE_QUERY_STATUS_REQ, 1, 10 + type);
        query->mutable_query_status()->set_query_type(type);
        m.printer.enqueueQueryStatus(1, type, kSocket, query);
    }
    ASSERT_TRUE(waitUntil([&] { return writer.ofType(VEXA_MESSAGE_QUERY_STATUS_RSP).size() == 2; }));
    for (const auto& s : writer.ofType(VEXA_MESSAGE_QUERY_STATUS_RSP)) {
        const VexaMsgRspQueryStatus& body = s.message.query_status();
        SCOPED_TRACE(body.query_type());
        EXPECT_EQ(s.message.req_seq_no(), 10 + body.query_type());
        EXPECT_EQ(s.thread, "ResDpLane1T0");
        ASSERT_EQ(body.client_name_size(), 1);
        EXPECT_EQ(body.client_name(0), "cam");
        EXPECT_EQ(body.has_service_fps(), body.query_type() == 1);
    }
}

// Status answers held up on their way out once filled the result dispatcher's queue,
// until its own thread waited for room in it to answer the next query, the status
// printer waited for it and the listen thread for the printer, for good. The intake
// now never waits: past a connection's allowance a query is refused at once.
TEST_F(FrontendRoadTest, StatusAnswersHeldUpOnTheirWayOutStopNoOneForGood)
{
    CamAtTheFrontDoor front;
    Managers& m = front.m;
    test::FakeWriter& writer = front.writer;
    ASSERT_TRUE(writer.waitSent(1));

    constexpr int kBurstSocket = kSocket + 1;
    constexpr int kQueries = 40000;
    writer.block(kBurstSocket);
    // Plays the listen thread, which may wait for no queue.
    auto intake = std::async(std::launch::async, [&] {
        int refused = 0;
        for (int i = 0; i < kQueries; ++i) {
            auto* query = test::newRequest(VEXA_MESSAGE_QUERY_STATUS_REQ, 0, i + 1);
            query->mutable_query_status()->set_query_type(VEXA_QUERY_ALL);
            if (!m.printer.enqueueQueryStatus(0, VEXA_QUERY_ALL, kBurstSocket, query)) {
                delete query;
                ++refused;
            }
        }
        return refused;
    });
    ASSERT_EQ(intake.wait_for(test::kWaitLimit), std::future_status::ready);
    const int refused = intake.get();
    EXPECT_GT(refused, 0);
    writer.release(kBurstSocket);

    auto* query = test::newRequest(VEXA_MESSAGE_QUERY_STATUS_REQ, 1, 7);
    query->mutable_query_status()->set_query_type(VEXA_QUERY_CLIENTS);
    ASSERT_TRUE(m.printer.enqueueQueryStatus(1, VEXA_QUERY_CLIENTS, kSocket, query));
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& s : writer.ofType(VEXA_MESSAGE_QUERY_STATUS_RSP)) {
            if (s.socket == kSocket && s.message.req_seq_no() == 7)
                return true;
        }
        return false;
    }));
    EXPECT_TRUE(waitUntil([&] {
        return writer.ofType(VEXA_MESSAGE_QUERY_STATUS_RSP).size() == static_cast<size_t>(kQueries - refused + 1);
    }));
}

} // namespace
} // namespace vexa
