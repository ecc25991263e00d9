#include "service/src/task/TaskManager.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/tests/support/TaskTestSupport.h"
#include "utils/Log.h"

#include <gtest/gtest.h>

#include <future>

namespace vexa {
namespace {

using test::fakeWorker;
using test::waitUntil;

// Clients 1 ("cam") and 2 ("mic"), graphs 5 ("net") and 6 ("idle") held by both and 7
// ("own") by client 1 alone, a manager with the configured scheduler; every answer,
// task-done event, infer and notice lands in one log.
class TaskManagerTest : public ::testing::Test {
protected:
    explicit TaskManagerTest(const std::string& json = "") : m_config(json)
    {
        m_clients.add(&m_client1);
        m_clients.add(&m_client2);
        m_net.addClient(2, "net");
        m_idle.addClient(2, "idle");
        m_graphs.add(&m_net);
        m_graphs.add(&m_idle);
        m_graphs.add(&m_own);
        TaskManagerPorts ports;
        ports.clientManager = &m_clients;
        ports.graphManager = &m_graphs;
        ports.resultDispatcher = &m_dispatcher;
        ports.taskDone = &m_dispatcher;
        ports.workThreads = &m_workers;
        m_manager.reset(new TaskManager("TaskManager", ports, m_config));
        m_dispatcher.attach(m_manager.get());
    }
    ~TaskManagerTest() override { m_manager.reset(); }

    // An infer request numbered seq, on socket 40 + client id.
    void infer(uint64_t clientId, uint64_t graphId, uint64_t seq)
    {
        auto* request = new VexaMsgReqBase();
        request->set_req_seq_no(seq);
        m_manager->enqueueCreateTask(clientId, graphId, test::noBuffers(),
                                     static_cast<int>(40 + clientId), request);
    }
    void cancel(uint64_t clientId, uint64_t taskId, uint64_t seq)
    {
        auto* request = new VexaMsgReqBase();
        request->set_req_seq_no(seq);
        m_manager->enqueueCancelTask(clientId, taskId, static_cast<int>(40 + clientId), request);
    }
    bool happens(const std::string& event)
    {
        return waitUntil([&] { return m_log.has(event); });
    }
    bool taskNumBecomes(size_t n)
    {
        return waitUntil([&] { return m_manager->getTaskNum() == n; });
    }
    // n tasks of client 1 on graph "net" (requests 1..n), each on worker 1.
    std::vector<VexaTask*> runTasksOfClient1(int n)
    {
        for (int i = 0; i < n; ++i)
            m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
        for (uint64_t seq = 1; seq <= static_cast<uint64_t>(n); ++seq)
            infer(1, 5, seq);
        std::vector<VexaTask*> running;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
            running.push_back(taskOn(fakeWorker(1), i));
        return running;
    }
    // The task the worker was handed, waiting for it.
    VexaTask* taskOn(WorkThread* worker, size_t index = 0)
    {
        waitUntil([&] { return m_workers.tasksOf(worker).size() > index; });
        auto tasks = m_workers.tasksOf(worker);
        return tasks.size() > index ? tasks[index] : nullptr;
    }

    test::DeviceConfig m_config;
    test::EventLog m_log;
    test::FakeClients m_clients{m_log};
    test::FakeGraphs m_graphs{m_log};
    test::FakeDispatcher m_dispatcher{m_log};
    test::FakeWorkers m_workers{m_log};
    VexaClient m_client1{1, "cam", 1, 0, -1, m_config};
    VexaClient m_client2{2, "mic", 1, 0, -1, m_config};
    VexaGraph m_net{5, 1, std::malloc(16), 16, "net", m_config};
    VexaGraph m_idle{6, 1, std::malloc(16), 16, "idle", m_config};
    VexaGraph m_own{7, 1, std::malloc(16), 16, "own", m_config};
    std::unique_ptr<TaskManager> m_manager;
};

class TaskManagerClientLimitTest : public TaskManagerTest {
protected:
    TaskManagerClientLimitTest()
        : TaskManagerTest(R"({"service_settings": {"client_max_task_number": 1}})")
    {
    }
};

TEST_F(TaskManagerClientLimitTest, RefusedRequestsAreAnsweredWithTheirStatusAndUseNoTaskId)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(9, 99, 1); // unknown client, unknown graph too
    infer(1, 5, 2);  // accepted: the first task
    infer(1, 99, 3); // client at its limit: refused before the graph is looked at
    infer(2, 99, 4); // unknown graph
    infer(2, 7, 6);  // a graph it does not hold
    infer(2, 5, 5);
    EXPECT_TRUE(happens("create 1 task=0 status=-109 socket=49"));
    EXPECT_TRUE(happens("create 2 task=1 status=0 socket=41"));
    EXPECT_TRUE(happens("create 3 task=0 status=-124 socket=41"));
    EXPECT_TRUE(happens("create 4 task=0 status=-111 socket=42"));
    EXPECT_TRUE(happens("create 6 task=0 status=-131 socket=42"));
    EXPECT_TRUE(happens("create 5 task=2 status=0 socket=42"));
    EXPECT_TRUE(happens("infer 1 -> w1"));
    EXPECT_EQ(m_manager->getTaskNum(), 2u);
    EXPECT_EQ(m_client1.getTaskNum(), 1);
    m_manager->finishTaskTrace(12345); // unknown: nothing happens
}

class TaskManagerServerLimitTest : public TaskManagerTest {
protected:
    TaskManagerServerLimitTest()
        : TaskManagerTest(R"({"service_settings": {"server_max_task_number": 1},
                             "debug_settings": {"debug_process": {"task_manager": "on"}}})")
    {
        Log::setLevelMask(kDefaultLogMask | PROC | FREQ);
    }
    ~TaskManagerServerLimitTest() override { Log::setLevelMask(kDefaultLogMask); }
};

TEST_F(TaskManagerServerLimitTest, ATaskRefusedByTheSchedulerIsAnsweredAndDestroyed)
{
    infer(1, 5, 1);
    EXPECT_TRUE(happens("create 1 task=1 status=0 socket=41"));
    test::StdoutCapture capture;
    infer(1, 5, 2);
    EXPECT_TRUE(happens("create 2 task=0 status=-124 socket=41"));
    EXPECT_TRUE(taskNumBecomes(1));
    // Logged by the manager's thread once the task is gone from the count.
    EXPECT_TRUE(capture.waitFor("task(2) destroyed"));
    const std::string out = capture.stop();
    // Answered first, then destroyed.
    size_t at = 0;
    for (const char* line :
         {"task(2) scheduled failed, userParam=", "Destroy task(2), reason=scheduled failed",
          "task(2) destroyed"}) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << out;
        at = found;
    }
    // It was never pushed, so it has no push time to show (it once showed a negative one).
    EXPECT_EQ(out.find("taskId=2 PushPhase="), std::string::npos) << out;
    EXPECT_EQ(m_client1.getTaskNum(), 1);
    // The task waiting in the queue is the next one a worker gets.
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    EXPECT_TRUE(happens("infer 1 -> w1"));
}

TEST_F(TaskManagerTest, CancelTakesOutAWaitingTaskAndLeavesARunningOne)
{
    cancel(1, 77, 10);
    EXPECT_TRUE(happens("cancel 10 canceled=0 status=-114 socket=41"));

    infer(1, 5, 1); // waits: no worker
    EXPECT_TRUE(happens("create 1 task=1 status=0 socket=41"));
    cancel(2, 1, 11); // not the owner
    EXPECT_TRUE(happens("cancel 11 canceled=0 status=-131 socket=42"));
    EXPECT_EQ(m_manager->getTaskNum(), 1u);

    cancel(1, 1, 12);
    EXPECT_TRUE(happens("cancel 12 canceled=1 status=0 socket=41"));
    EXPECT_TRUE(taskNumBecomes(0));
    EXPECT_EQ(m_client1.getTaskNum(), 0);

    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 2);
    VexaTask* running = taskOn(fakeWorker(1));
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->getId(), 2u);
    cancel(1, 2, 13);
    EXPECT_TRUE(happens("cancel 13 canceled=0 status=0 socket=41"));
    EXPECT_FALSE(running->isCanceled()); // it runs to its end
    m_manager->enqueueDestroyTask(running);
    EXPECT_TRUE(taskNumBecomes(0));
    EXPECT_FALSE(m_log.has("infer 1 -> w1"));
}

TEST_F(TaskManagerTest, AClientIsReportedGoneWhenItsLastTaskIsDestroyed)
{
    // Still registered (it gave up a graph): nothing for the client manager to finish.
    m_manager->enqueueNotifyClientInDestroy(2);
    cancel(2, 77, 9); // answered once the notice has run
    EXPECT_TRUE(happens("cancel 9 canceled=0 status=-114 socket=42"));
    m_client2.setAlive(false);
    m_manager->enqueueNotifyClientInDestroy(2);
    EXPECT_TRUE(happens("clientDone 2 on TaskManagerT0"));
    EXPECT_EQ(m_log.count("clientDone 2"), 1u);

    const std::vector<VexaTask*> running = runTasksOfClient1(3);
    ASSERT_NE(running.back(), nullptr);

    m_client1.setAlive(false);
    m_manager->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(waitUntil([&] { return running[2]->isCanceled(); }));
    m_manager->enqueueDestroyTask(running[0]);
    m_manager->enqueueDestroyTask(running[1]);
    EXPECT_TRUE(taskNumBecomes(1));
    EXPECT_EQ(m_log.count("clientDone 1"), 0u);
    m_manager->enqueueDestroyTask(running[2]);
    EXPECT_TRUE(happens("clientDone 1 on TaskManagerT0"));
    EXPECT_EQ(m_log.count("clientDone 1"), 1u);
}

TEST_F(TaskManagerTest, TasksMadeAfterAClientNoticeCountUntilTheClientIsReallyGone)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1);
    VexaTask* first = taskOn(fakeWorker(1));
    // The client gave up a graph others still use: its tasks are cancelled, it stays.
    m_manager->enqueueNotifyClientInDestroy(1);
    infer(1, 5, 2);
    VexaTask* second = taskOn(fakeWorker(1), 1);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->isCanceled());
    EXPECT_FALSE(second->isCanceled());

    m_client1.setAlive(false);
    m_manager->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(waitUntil([&] { return second->isCanceled(); }));
    m_manager->enqueueDestroyTask(first);
    EXPECT_TRUE(taskNumBecomes(1));
    EXPECT_EQ(m_log.count("clientDone 1"), 0u); // the second still lives
    m_manager->enqueueDestroyTask(second);
    EXPECT_TRUE(happens("clientDone 1 on TaskManagerT0"));
}

TEST_F(TaskManagerTest, NoClientIsReportedGoneWhileATaskIsMadeForIt)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1);
    VexaTask* first = taskOn(fakeWorker(1));
    ASSERT_NE(first, nullptr);
    // The client gave up a graph: its task is cancelled and counted, it stays.
    m_manager->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(waitUntil([&] { return first->isCanceled(); }));

    // While the next infer request holds the client, the client unregisters and the
    // counted task goes: a report now would let the client be deleted under the task
    // being made.
    m_clients.onNextGetClient([&] {
        m_client1.setAlive(false);
        m_manager->enqueueNotifyClientInDestroy(1);
        m_manager->enqueueDestroyTask(first);
        waitUntil([&] { return m_manager->getTaskNum() == 0; });
    });
    infer(1, 5, 2); // made, then refused or dropped as its client is gone
    EXPECT_TRUE(waitUntil([&] { return m_log.count("create 2 ") > 0; }));
    EXPECT_TRUE(taskNumBecomes(0));
    EXPECT_TRUE(waitUntil([&] { return m_log.count("clientDone 1") > 0; }));
    EXPECT_GT(m_log.firstIndexWith("clientDone 1"), m_log.firstIndexWith("create 2 "));
    EXPECT_EQ(m_client1.getTaskNum(), 0);
}

TEST_F(TaskManagerTest, AGraphIsReportedGoneOnceItsTasksAreDoneAndItsQueueDropped)
{
    m_manager->enqueueNotifyGraphInDestroy(&m_idle);
    EXPECT_TRUE(happens("graphDone idle"));

    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1); // to the worker
    infer(2, 5, 2); // waits in the queue
    VexaTask* running = taskOn(fakeWorker(1));
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(happens("create 2 task=2 status=0 socket=42"));

    m_manager->enqueueNotifyGraphInDestroy(&m_net);
    EXPECT_TRUE(taskNumBecomes(1)); // the waiting one went with the queue, answered
    EXPECT_TRUE(happens("done 2 status=-111"));
    EXPECT_TRUE(running->isCanceled());
    infer(2, 5, 3); // the graph takes no new task
    EXPECT_TRUE(happens("create 3 task=0 status=-111 socket=42"));
    EXPECT_FALSE(m_log.has("graphDone net"));

    m_manager->enqueueDestroyTask(running); // dropped by its worker before it ran
    EXPECT_TRUE(happens("graphDone net"));
    EXPECT_EQ(m_log.count("graphDone net"), 1u);
    EXPECT_EQ(m_log.count("done 1 status=-111"), 1u);
    EXPECT_EQ(m_log.count("done 2 status=-111"), 1u);
    EXPECT_EQ(m_client1.getTaskNum() + m_client2.getTaskNum(), 0);
}

// A client that gives up a graph another keeps has its waiting tasks there answered at
// once, not when a worker next asks; the other client's stay.
TEST_F(TaskManagerTest, AClientGivingUpASharedGraphHasItsWaitingTasksAnsweredAtOnce)
{
    infer(1, 5, 1);
    infer(2, 5, 2);
    EXPECT_TRUE(happens("create 2 task=2 status=0 socket=42"));
    m_manager->enqueueNotifyClientLeftGraph(2, &m_net);
    EXPECT_TRUE(happens("done 2 status=-111"));
    EXPECT_TRUE(taskNumBecomes(1));
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 2);
    EXPECT_TRUE(happens("infer 1 -> w1"));
    EXPECT_EQ(m_log.count("done "), 1u);
}

// A client that leaves gives up its waiting tasks on every graph at once, not when a
// worker next asks for their graph: it is reported gone once its task on a worker ends.
// No task-done event is owed to it; the other client's task keeps its place.
TEST_F(TaskManagerTest, ALeavingClientGivesUpItsWaitingTasksAtOnce)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1);
    VexaTask* running = taskOn(fakeWorker(1));
    ASSERT_NE(running, nullptr);
    infer(1, 5, 2);
    infer(2, 5, 3);
    infer(1, 7, 4);
    EXPECT_TRUE(happens("create 4 task=4 status=0 socket=41"));

    m_client1.setAlive(false);
    m_manager->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(taskNumBecomes(2));
    EXPECT_TRUE(running->isCanceled());
    EXPECT_EQ(m_log.count("clientDone 1"), 0u);
    m_manager->enqueueDestroyTask(running);
    EXPECT_TRUE(happens("clientDone 1 on TaskManagerT0"));
    EXPECT_EQ(m_client1.getTaskNum(), 0);

    m_manager->scheduleWorker(fakeWorker(2), &m_net, 1);
    EXPECT_TRUE(happens("infer 3 -> w2"));
    EXPECT_EQ(m_log.count("done "), 0u);
}

TEST_F(TaskManagerTest, AReturnedTaskGoesToAnotherWorkerUnlessItWasCancelled)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1);
    VexaTask* task = taskOn(fakeWorker(1));
    ASSERT_NE(task, nullptr);
    m_manager->scheduleWorker(fakeWorker(2), &m_net, 1);
    EXPECT_TRUE(waitUntil([&] {
        return m_manager->getScheduler() != nullptr &&
               m_log.has("create 1 task=1 status=0 socket=41");
    }));
    m_manager->enqueueReturnTask(task);
    EXPECT_TRUE(happens("infer 1 -> w2"));

    task->cancel();
    m_manager->enqueueReturnTask(task);
    EXPECT_TRUE(taskNumBecomes(0));

    // A worker that unloads is released through the scheduler.
    m_manager->descheduleWorker(fakeWorker(3), &m_net);
    EXPECT_TRUE(happens("released w3 net"));
}

TEST_F(TaskManagerTest, ATaskIsNotDeletedWhileItsCreateResponseIsOnItsWay)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    m_manager->scheduleWorker(fakeWorker(2), &m_idle, 1);
    infer(2, 6, 1);
    EXPECT_TRUE(happens("create 1 task=1 status=0 socket=42"));
    m_dispatcher.holdCreateResponses(true);
    infer(1, 5, 2);
    VexaTask* other = taskOn(fakeWorker(2));
    VexaTask* held = taskOn(fakeWorker(1));
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(happens("create 2 task=2 status=0 socket=41"));

    m_client1.setAlive(false);
    m_manager->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(waitUntil([&] { return held->isCanceled(); }));
    m_manager->enqueueDestroyTask(held);  // the worker drops the cancelled task
    m_manager->enqueueDestroyTask(other); // behind it on the destroy pool
    EXPECT_TRUE(taskNumBecomes(1));
    EXPECT_EQ(held->getId(), 2u); // still there: the response may still read it
    EXPECT_EQ(m_log.count("clientDone 1"), 0u);

    m_dispatcher.releaseHeld();
    EXPECT_TRUE(taskNumBecomes(0));
    EXPECT_TRUE(happens("clientDone 1 on TaskManagerT0"));
}

// Destroy requests that come in a burst are taken together: one asked for twice is
// deleted once, and the client is reported gone once, after its last task.
TEST_F(TaskManagerTest, ABurstOfDestroyRequestsDeletesEachTaskOnce)
{
    const std::vector<VexaTask*> running = runTasksOfClient1(3);
    ASSERT_NE(running.back(), nullptr);
    EXPECT_TRUE(happens("create 3 task=3 status=0 socket=41"));
    m_client1.setAlive(false);
    m_manager->enqueueNotifyClientInDestroy(1);
    EXPECT_TRUE(waitUntil([&] { return running[2]->isCanceled(); }));

    for (VexaTask* task : {running[0], running[1], running[0], running[2], running[1]})
        m_manager->enqueueDestroyTask(task);
    EXPECT_TRUE(taskNumBecomes(0));
    EXPECT_TRUE(happens("clientDone 1 on TaskManagerT0"));
    EXPECT_EQ(m_log.count("clientDone 1"), 1u);
    EXPECT_EQ(m_client1.getTaskNum(), 0);
}

// A worker that refuses a task while the manager's pool hands it over gives it back on
// that pool's own thread: taken back there, even with the pool's queue full behind it.
TEST_F(TaskManagerTest, ATaskRefusedWhileHandedOverComesBackWithTheManagersQueueFull)
{
    std::promise<void> filled;
    std::shared_future<void> go = filled.get_future().share();
    m_workers.onInfer([this, go](WorkThread* worker, VexaTask* task) {
        if (worker != fakeWorker(1))
            return;
        go.wait();
        m_manager->enqueueReturnTask(task);
    });
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1);
    EXPECT_TRUE(happens("infer 1 -> w1"));
    constexpr int kManagerQueue = 10000;
    for (int i = 0; i < kManagerQueue; ++i)
        m_manager->enqueueNotifyClientLeftGraph(2, &m_idle);
    filled.set_value();
    m_manager->scheduleWorker(fakeWorker(2), &m_net, 1);
    EXPECT_TRUE(happens("infer 1 -> w2"));
}

TEST_F(TaskManagerTest, DestroyingTheManagerDeletesEveryTaskExactlyOnce)
{
    m_manager->scheduleWorker(fakeWorker(1), &m_net, 1);
    infer(1, 5, 1); // on a worker
    infer(1, 5, 2); // waiting
    infer(2, 5, 3); // waiting
    cancel(1, 2, 4);
    m_dispatcher.holdCreateResponses(true);
    infer(2, 6, 5); // its create response never comes back
    EXPECT_TRUE(taskOn(fakeWorker(1)) != nullptr);
    EXPECT_TRUE(happens("create 5 task=4 status=0 socket=42"));
    m_manager.reset();
    EXPECT_EQ(m_client1.getTaskNum(), 0);
    EXPECT_EQ(m_client2.getTaskNum(), 0);
}

} // namespace
} // namespace vexa
