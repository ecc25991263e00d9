/*
 * Exercises the FCFS and polling task schedulers and the factory that picks between them, through
 * fakes that stand in for the task manager, device placement, clients, workers and the status
 * printer. Every fake writes a short text event into one shared EventLog, so most tests schedule
 * tasks and workers and then compare the exact order of events. Scheduler operations are called
 * directly on the test thread, except in the test of the enqueue methods, which waits for the
 * scheduler's own pools. Tasks and graphs are owned by the fixture, so a task reported as
 * destroyed is only logged and still readable afterwards.
 */
#include "service/src/task/TaskSchedulerFCFS.h"
#include "service/src/task/TaskSchedulerFactory.h"
#include "service/src/task/TaskSchedulerPolling.h"

#include "service/src/core/VexaTask.h"
#include "service/src/ports/TaskSchedulingPort.h"
#include "service/src/ports/GraphDevicesPort.h"
#include "service/tests/support/TaskTestSupport.h"
#include "utils/Log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

namespace vexa {
namespace {

using test::EventLog;
using test::fakeWorker;
using test::DeviceConfig;

// The task manager as the scheduler sees it: every report is logged.
class FakeTaskManager : public TaskSchedulingPort {
public:
    explicit FakeTaskManager(EventLog& log) : m_log(log) {}
    // Logs "scheduled <id> ok" or "scheduled <id> refused"; the onAccepted hook runs only on ok,
    // so a refused task never reaches it.
    void scheduleTaskDone(VexaTask* task, bool ok) override
    {
        m_log.add("scheduled " + std::to_string(task->getId()) + (ok ? " ok" : " refused"));
        if (ok && onAccepted)
            onAccepted(task);
    }
    // Uses its own "rescheduled" prefix, so tests can tell a task given back from a first
    // scheduling; the hook again runs only on ok.
    void enqueueRescheduleTaskDone(VexaTask* task, bool ok) override
    {
        m_log.add("rescheduled " + std::to_string(task->getId()) + (ok ? " ok" : " refused"));
        if (ok && onAccepted)
            onAccepted(task);
    }
    // Runs where the scheduler reports a task accepted, before it queues or hands it on.
    std::function<void(VexaTask*)> onAccepted;
    // "removed" means the scheduler took the task out of a waiting queue; "kept" covers a task
    // already on a worker or never queued.
    void enqueueDescheduleTaskDone(VexaTask* task, bool removed) override
    {
        m_log.add("descheduled " + std::to_string(task->getId()) + (removed ? " removed" : " kept"));
    }
    // Logged by graph name, so tests can order it against the "destroy" events of that graph's
    // tasks.
    void enqueueDescheduleGraphDone(VexaGraph* graph) override
    {
        m_log.add("graph dropped " + graph->getName());
    }
    // Only logs and frees nothing, because each task stays owned by m_tasks; counting "destroy "
    // events therefore counts the scheduler's requests.
    void enqueueDestroyTask(VexaTask* task) override
    {
        m_log.add("destroy " + std::to_string(task->getId()));
    }
    // Logged in place of queueing when a task given back belongs to a graph marked as having no
    // device.
    void enqueueNoDeviceTask(VexaTask* task) override
    {
        m_log.add("no device " + std::to_string(task->getId()));
    }

private:
    EventLog& m_log;
};

// The devices as the scheduler tells them of work waiting on no device.
class FakePlacement : public GraphDevicesPort {
public:
    explicit FakePlacement(EventLog& log) : m_log(log) {}
    // Answers true for every graph, so only enqueueWorkWaiting is observed in these tests.
    bool reachesDevice(VexaGraph*) override { return true; }
    // The first test expects this event once per graph whose waiting list goes from empty to
    // non-empty while no device runs it.
    void enqueueWorkWaiting(VexaGraph* graph) override { m_log.add("waits on no device " + graph->getName()); }

private:
    EventLog& m_log;
};

// One graph "net" (and "other"), clients 1 and 2, tasks owned by the test; the
// scheduler's operations are called directly unless a test is about the pools.
class TaskSchedulerTest : public ::testing::Test {
protected:
    // The JSON goes to DeviceConfig (empty by default; the limit fixture passes one). The ports
    // are wired here except devices, which the first test assigns itself before it creates a
    // scheduler.
    explicit TaskSchedulerTest(const std::string& json = "") : m_config(json)
    {
        m_clients.add(&m_client1);
        m_clients.add(&m_client2);
        m_ports.taskManager = &m_manager;
        m_ports.clients = &m_clients;
        m_ports.workThreads = &m_workers;
        m_ports.infoPrinter = &m_printer;
    }
    // Returned as a TaskSchedulerFCFS pointer because TaskSchedulerPolling derives from it; the
    // names given here reappear in the snapshot header and in the factory test.
    std::unique_ptr<TaskSchedulerFCFS> makeScheduler(bool polling = false)
    {
        if (polling)
            return std::unique_ptr<TaskSchedulerFCFS>(
                new TaskSchedulerPolling("TS.Polling", m_ports, m_config));
        return std::unique_ptr<TaskSchedulerFCFS>(new TaskSchedulerFCFS("TS.FCFS", m_ports, m_config));
    }
    // Defaults to client 1 ("cam") and graph "net". The pointer stays valid after later calls
    // because the vector moves only the unique_ptrs, never the tasks.
    VexaTask* task(uint64_t id, VexaClient* client = nullptr, VexaGraph* graph = nullptr)
    {
        m_tasks.emplace_back(new VexaTask(id, client != nullptr ? client : &m_client1,
                                          graph != nullptr ? graph : &m_graph, nullptr, 0));
        return m_tasks.back().get();
    }

    // Declaration order is initialization order: m_config and m_log come before every member built
    // from them (clients, graphs, fakes).
    DeviceConfig m_config;
    EventLog m_log;
    FakeTaskManager m_manager{m_log};
    test::FakeClients m_clients{m_log};
    test::FakeWorkers m_workers{m_log};
    test::FakeStatusPrinter m_printer;
    FakePlacement m_placement{m_log};
    TaskSchedulerPorts m_ports;
    VexaClient m_client1{1, "cam", 1, 0, -1, m_config};
    VexaClient m_client2{2, "mic", 1, 0, -1, m_config};
    // Graph ids 5 and 6 with names "net" and "other"; the names appear in the logged events, such
    // as "graph dropped net".
    VexaGraph m_graph{5, 1, std::malloc(16), 16, "net", m_config};
    VexaGraph m_other{6, 1, std::malloc(16), 16, "other", m_config};
    std::vector<std::unique_ptr<VexaTask>> m_tasks;
};

// The first task to wait for a graph that no device runs tells placement, before it is
// queued; the tasks behind it, a graph on a device, and a task given straight to a
// worker do not.
TEST_F(TaskSchedulerTest, TheFirstTaskWaitingForAGraphOnNoDeviceIsAnnounced)
{
    // Only this test gives the scheduler a placement port.
    m_ports.devices = &m_placement;
    auto scheduler = makeScheduler();
    scheduler->scheduleTask(task(1));
    scheduler->scheduleTask(task(2));
    // "other" gets an active device, so its task 3 is queued without an announcement.
    m_other.addActiveDevice("dev0");
    scheduler->scheduleTask(task(3, nullptr, &m_other));
    // The last argument is the number of free slots: w1 takes tasks 1 and 2 and keeps one slot
    // waiting; task 3 belongs to "other" and is not offered to it.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 3);
    EXPECT_EQ(m_log.events(), (std::vector<std::string>{"scheduled 1 ok", "waits on no device net", "scheduled 2 ok",
                                                        "scheduled 3 ok", "infer 1 -> w1", "infer 2 -> w1"}));

    // Given back while its graph is off every device: the worker's last slot takes it,
    // the next one waits first again.
    scheduler->rescheduleTask(task(4));
    // Task 4 used w1's remaining slot, so nothing waits for "net"; task 5 becomes the first waiter
    // again and is announced once more.
    scheduler->rescheduleTask(task(5));
    EXPECT_EQ(m_log.events(), (std::vector<std::string>{"scheduled 1 ok", "waits on no device net", "scheduled 2 ok",
                                                        "scheduled 3 ok", "infer 1 -> w1", "infer 2 -> w1",
                                                        "rescheduled 4 ok", "infer 4 -> w1", "rescheduled 5 ok",
                                                        "waits on no device net"}));
}

class TaskSchedulerLimitTest : public TaskSchedulerTest {
protected:
    // Sets the limit of waiting tasks to 2 for every test in this fixture.
    TaskSchedulerLimitTest()
        : TaskSchedulerTest(R"({"service_settings": {"server_max_task_number": 2}})")
    {
    }
};

TEST_F(TaskSchedulerLimitTest, RefusesANewTaskWhileTheLimitOfWaitingTasksIsReached)
{
    auto scheduler = makeScheduler();
    // A task handed straight to a worker does not count.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    scheduler->scheduleTask(task(1));
    scheduler->scheduleTask(task(2));
    scheduler->scheduleTask(task(3));
    // The refusal also prints a line to stdout, checked here by its exact text.
    const std::string out = test::captureStdout([&] { scheduler->scheduleTask(task(4)); });
    EXPECT_NE(out.find("[TaskSchedule] Exceed maxWaitTaks(2) at service end"), std::string::npos)
        << out;
    EXPECT_EQ(m_log.events(), (std::vector<std::string>{"scheduled 1 ok", "infer 1 -> w1",
                                                        "scheduled 2 ok", "scheduled 3 ok",
                                                        "scheduled 4 refused"}));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 2u);

    // A task given back is never refused for the limit.
    scheduler->rescheduleTask(m_tasks[0].get());
    EXPECT_EQ(scheduler->getWaitTaskNum(), 3u);
    EXPECT_TRUE(m_log.has("rescheduled 1 ok"));
}

TEST_F(TaskSchedulerTest, WithoutALimitNoTaskIsRefused)
{
    // Both zero and a negative value are read as "no limit", reported as -1, so all 400 tasks
    // wait.
    for (const char* limit : {"0", "-5"}) {
        SCOPED_TRACE(limit);
        DeviceConfig config(std::string(R"({"service_settings": {"server_max_task_number": )") +
                              limit + "}}");
        TaskSchedulerFCFS scheduler("TS.FCFS", m_ports, config);
        EXPECT_EQ(scheduler.getMaxWaitTasks(), -1);
        for (uint64_t i = 0; i < 400; ++i)
            scheduler.scheduleTask(task(1000 + i));
        EXPECT_EQ(scheduler.getWaitTaskNum(), 400u);
    }
}

TEST_F(TaskSchedulerTest, TheWaitingWorkerWithTheHighestPriorityGetsTheTask)
{
    struct Case {
        int first;
        int second;
        const char* winner;
    };
    // Ties go to the worker that asked first; -1 (graph not there) still counts.
    const Case cases[] = {{1, 1, "w1"}, {1, 2, "w2"}, {2, 1, "w1"}, {-1, -1, "w1"}, {-1, 0, "w2"}};
    uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
        // A fresh scheduler per case, so workers left waiting by an earlier case cannot win; the
        // priorities are set anew each time.
        auto scheduler = makeScheduler();
        m_workers.setPriority(fakeWorker(1), c.first);
        m_workers.setPriority(fakeWorker(2), c.second);
        scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
        scheduler->scheduleWorker(fakeWorker(2), &m_graph, 1);
        scheduler->scheduleTask(task(id));
        EXPECT_TRUE(m_log.has("infer " + std::to_string(id) + " -> " + c.winner));
        ++id;
    }
    // The only waiting worker is chosen whatever its priority.
    auto scheduler = makeScheduler();
    // Priority -1 does not exclude the only waiting worker.
    m_workers.setPriority(fakeWorker(3), -1);
    scheduler->scheduleWorker(fakeWorker(3), &m_graph, 1);
    scheduler->scheduleTask(task(99));
    EXPECT_TRUE(m_log.has("infer 99 -> w3"));
}

TEST_F(TaskSchedulerTest, WorkersAreServedFromTheQueueAndAGivenBackTaskComesFirst)
{
    auto scheduler = makeScheduler();
    scheduler->scheduleTask(task(1));
    scheduler->scheduleTask(task(2));
    // Task 3 waits for "other": the graph count for "net" is 2, while the client count of 3 covers
    // both graphs.
    scheduler->scheduleTask(task(3, &m_client1, &m_other));
    EXPECT_EQ(m_graph.getWaitTaskNum(), 2u);
    EXPECT_EQ(m_client1.getWaitNum(), 3);
    // A task given back is placed ahead of the tasks already waiting for its graph.
    scheduler->rescheduleTask(task(4));

    // Three one-slot requests from the same worker take 4, then 1, then 2; task 3 stays, as it
    // waits for a different graph.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    auto given = m_workers.takeTasks(fakeWorker(1));
    ASSERT_EQ(given.size(), 3u);
    EXPECT_EQ(given[0]->getId(), 4u);
    EXPECT_EQ(given[1]->getId(), 1u);
    EXPECT_EQ(given[2]->getId(), 2u);
    EXPECT_EQ(m_graph.getWaitTaskNum(), 0u);
    EXPECT_EQ(m_client1.getWaitNum(), 1);
    EXPECT_EQ(scheduler->getWaitTaskNum(), 1u);

    // Nothing left for the graph: the worker waits and gets the next task at once,
    // after the task manager was told the task is accepted.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    scheduler->scheduleTask(task(5));
    // The acceptance report must come before the handoff to the waiting worker.
    EXPECT_LT(m_log.indexOf("scheduled 5 ok"), m_log.indexOf("infer 5 -> w1"));
    EXPECT_EQ(m_graph.getWaitTaskNum(), 0u);
}

TEST_F(TaskSchedulerTest, CancelledTasksAreRefusedOrDroppedWhereTheyAreMet)
{
    auto scheduler = makeScheduler();
    VexaTask* early = task(1);
    early->cancel();
    // Cancelled before arrival: the scheduler refuses it outright rather than queueing it.
    scheduler->scheduleTask(early);
    VexaTask* back = task(2);
    back->cancel();
    scheduler->rescheduleTask(back);
    EXPECT_TRUE(m_log.has("scheduled 1 refused"));
    EXPECT_TRUE(m_log.has("rescheduled 2 refused"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 0u);

    // Cancelled while waiting: the worker's request skips it and it is destroyed.
    VexaTask* waiting = task(3);
    scheduler->scheduleTask(waiting);
    scheduler->scheduleTask(task(4));
    waiting->cancel();
    // The worker's request finds cancelled task 3 at the front, destroys it with a printed reason,
    // and takes task 4 instead.
    const std::string out = test::captureStdout([&] { scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1); });
    EXPECT_NE(out.find("Destroy task(3), reason=canceled"), std::string::npos) << out;
    EXPECT_TRUE(m_log.has("destroy 3"));
    EXPECT_TRUE(m_log.has("infer 4 -> w1"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 0u);
    // The destroyed task no longer counts as waiting for its client.
    EXPECT_EQ(m_client1.getWaitNum(), 0);
}

// A graph whose device manager is gone: its waiting tasks are handed to the caller (a
// cancelled one destroyed), and once it is marked a task given back is reported
// rather than queued where no worker would ever ask for it. Other graphs keep theirs.
TEST_F(TaskSchedulerTest, AGraphLeftWithoutADeviceGivesUpItsWaitingTasksAndQueuesNoMore)
{
    // The polling scheduler; the behaviour checked here is expected of both kinds.
    auto scheduler = makeScheduler(true);
    VexaTask* first = task(1, nullptr, &m_other);
    VexaTask* cancelled = task(2, &m_client2, &m_other);
    scheduler->scheduleTask(first);
    scheduler->scheduleTask(cancelled);
    scheduler->scheduleTask(task(3));
    cancelled->cancel();
    // Only the live task 1 is handed back; cancelled task 2 is destroyed, and task 3 of "net"
    // stays queued.
    EXPECT_EQ(scheduler->takeWaitingTasks(&m_other), std::vector<VexaTask*>{first});
    EXPECT_TRUE(m_log.has("destroy 2"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 1u);
    EXPECT_EQ(m_client2.getWaitNum(), 0);

    // Once the graph is marked, a task given back for it is reported as having no device and is
    // not queued, so the waiting count stays at 1.
    m_other.markNoDevice();
    scheduler->rescheduleTask(task(4, nullptr, &m_other));
    EXPECT_TRUE(m_log.has("no device 4"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 1u);
    EXPECT_TRUE(scheduler->takeWaitingTasks(&m_other).empty());
}

TEST_F(TaskSchedulerTest, OnlyTasksHandedToAWorkerCountAsFramesOut)
{
    auto scheduler = makeScheduler();
    for (uint64_t id : {11, 12, 13}) {
        VexaTask* t = task(id, nullptr, &m_other);
        scheduler->scheduleTask(t);
        t->cancel();
    }
    // The worker's request destroys all three cancelled tasks, 13 last; stdout is captured only to
    // keep their printed reasons out of the test output.
    test::captureStdout([&] { scheduler->scheduleWorker(fakeWorker(1), &m_other, 1); });
    EXPECT_TRUE(m_log.has("destroy 13"));
    // Destroyed tasks do not raise the graph's output rate.
    EXPECT_EQ(m_other.getFpsOut(), 0.0f);

    for (uint64_t id : {14, 15}) {
        // Each task waits first and is then taken by the worker's request, so both are handoffs
        // that count toward the output rate.
        scheduler->scheduleTask(task(id, nullptr, &m_other));
        scheduler->scheduleWorker(fakeWorker(1), &m_other, 1);
    }
    EXPECT_TRUE(m_log.has("infer 15 -> w1"));
    EXPECT_GT(m_other.getFpsOut(), 0.0f);
}

TEST_F(TaskSchedulerTest, ATaskOfAClientThatIsGoneIsDestroyedInsteadOfQueued)
{
    auto scheduler = makeScheduler();
    // The client is accepted as usual, then its task is destroyed in place of queueing, as the
    // expected event order shows.
    m_client2.setAlive(false);
    scheduler->scheduleTask(task(1, &m_client2));
    EXPECT_EQ(m_log.events(), (std::vector<std::string>{"scheduled 1 ok", "destroy 1"}));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 0u);
    // No queue holds tasks or workers, so the snapshot lists no graph at all.
    EXPECT_EQ(scheduler->snapshotText("t").find("GraphName"), std::string::npos);
}

TEST_F(TaskSchedulerTest, CancelTakesOutOnlyAWaitingTaskAndLowersEveryWaitCount)
{
    auto scheduler = makeScheduler();
    VexaTask* waiting = task(1, &m_client2);
    scheduler->scheduleTask(waiting);
    scheduler->scheduleTask(task(2));
    EXPECT_EQ(m_client2.getWaitNum(), 1);
    EXPECT_EQ(m_graph.getWaitTaskNum(), 2u);

    // A waiting task is destroyed and reported removed, and both the graph's and the client's
    // counts drop by one.
    scheduler->descheduleTask(waiting);
    EXPECT_TRUE(m_log.has("destroy 1"));
    EXPECT_TRUE(m_log.has("descheduled 1 removed"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 1u);
    EXPECT_EQ(m_graph.getWaitTaskNum(), 1u);
    EXPECT_EQ(m_client2.getWaitNum(), 0);

    // On a worker (or gone from the queue already): left alone.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    // The worker's request takes task 2, so it is no longer in any queue.
    VexaTask* running = m_workers.tasksOf(fakeWorker(1)).at(0);
    scheduler->descheduleTask(running);
    // Task 3 was never scheduled, and "other" has no queue here; it is only answered, not
    // destroyed.
    scheduler->descheduleTask(task(3, &m_client1, &m_other)); // a graph without a queue
    EXPECT_TRUE(m_log.has("descheduled 2 kept"));
    EXPECT_TRUE(m_log.has("descheduled 3 kept"));
    EXPECT_EQ(m_log.count("destroy "), 1u);
}

TEST_F(TaskSchedulerTest, ATaskWhoseGraphIsDroppedWhileItIsBeingScheduledIsDestroyedNotQueued)
{
    for (bool givenBack : {false, true}) {
        SCOPED_TRACE(givenBack ? "rescheduled" : "scheduled");
        auto scheduler = makeScheduler();
        VexaTask* racing = task(givenBack ? 2 : 1);
        // The graph's removal cancels its tasks and then drops its queue, between the
        // scheduler's first look at the task and its queueing.
        m_manager.onAccepted = [&](VexaTask* t) {
            t->cancel();
            scheduler->descheduleGraph(&m_graph);
        };
        if (givenBack)
            scheduler->rescheduleTask(racing);
        else
            scheduler->scheduleTask(racing);
        // Cleared before this iteration's scheduler is destroyed, since the lambda holds it by
        // reference and m_manager outlives it.
        m_manager.onAccepted = nullptr;
        // Whether the task was scheduled or given back, it must be destroyed and leave no waiting
        // count behind.
        EXPECT_TRUE(m_log.has("destroy " + std::to_string(racing->getId())));
        EXPECT_EQ(scheduler->getWaitTaskNum(), 0u);
        EXPECT_EQ(m_client1.getWaitNum(), 0);
    }
}

TEST_F(TaskSchedulerTest, DroppingAGraphHandsItsTasksForDestructionAndForgetsItsWorkers)
{
    auto scheduler = makeScheduler(true);
    scheduler->scheduleTask(task(1));
    scheduler->scheduleTask(task(2, &m_client2));
    scheduler->scheduleTask(task(3, &m_client1, &m_other));
    scheduler->scheduleWorker(fakeWorker(4), &m_other, 1);
    scheduler->scheduleWorker(fakeWorker(5), &m_other, 1);
    // Task 3 waited for "other", so w4's request takes it at once; w5 is left waiting.
    EXPECT_TRUE(m_log.has("infer 3 -> w4"));

    scheduler->descheduleGraph(&m_graph);
    scheduler->descheduleGraph(&m_other);
    EXPECT_TRUE(m_log.has("destroy 1"));
    EXPECT_TRUE(m_log.has("destroy 2"));
    // The tasks of a dropped graph are handed for destruction before the drop is reported.
    EXPECT_LT(m_log.indexOf("destroy 2"), m_log.indexOf("graph dropped net"));
    EXPECT_TRUE(m_log.has("graph dropped other"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 0u);
    EXPECT_EQ(m_client1.getWaitNum(), 0);
    EXPECT_EQ(m_client2.getWaitNum(), 0);

    // w5 no longer waits for "other": a new task of it waits in a new queue.
    scheduler->scheduleTask(task(6, &m_client1, &m_other));
    EXPECT_FALSE(m_log.has("infer 6 -> w5"));
    EXPECT_EQ(scheduler->getWaitTaskNum(), 1u);
}

TEST_F(TaskSchedulerTest, DescheduledWorkerGetsNoMoreTasksAndIsAlwaysAnswered)
{
    auto scheduler = makeScheduler();
    // Worker 1 waits with two free slots: the deschedule takes both.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    // Two requests give w1 two free slots; one deschedule clears both, as no task reaches w1
    // later.
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    scheduler->scheduleWorker(fakeWorker(2), &m_graph, 1);
    scheduler->descheduleWorker(fakeWorker(1), &m_graph);
    // A worker that never waited for the graph is still sent a release.
    scheduler->descheduleWorker(fakeWorker(3), &m_graph); // not waiting: answered too
    EXPECT_TRUE(m_log.has("released w1 net"));
    EXPECT_TRUE(m_log.has("released w3 net"));
    scheduler->scheduleTask(task(1));
    scheduler->scheduleTask(task(2));
    EXPECT_TRUE(m_log.has("infer 1 -> w2"));
    EXPECT_FALSE(m_log.has("-> w1"));
    // w2 had only one slot, taken by task 1, so task 2 waits.
    EXPECT_EQ(scheduler->getWaitTaskNum(), 1u);
}

TEST_F(TaskSchedulerTest, AWorkerIsReleasedOnlyAfterATaskOnItsWayReachedIt)
{
    auto scheduler = makeScheduler();
    std::promise<void> inInfer;
    std::promise<void> letGo;
    std::shared_future<void> letGoFuture = letGo.get_future().share();
    // The infer callback blocks on the task thread until letGo is set, which holds the task in the
    // middle of its handoff to w1.
    m_workers.onInfer([&](WorkThread*, VexaTask*) {
        inInfer.set_value();
        letGoFuture.wait();
    });
    scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    std::thread taskSide([&] { scheduler->scheduleTask(task(1)); });
    // Waiting for the callback makes sure the deschedule below comes while the handoff is under
    // way.
    inInfer.get_future().wait();

    scheduler->descheduleWorker(fakeWorker(1), &m_graph);
    // descheduleWorker returns without releasing w1 while the handoff is blocked.
    EXPECT_FALSE(m_log.has("released w1 net"));
    letGo.set_value();
    taskSide.join();
    // The release is logged only after the blocked infer call has finished.
    EXPECT_GT(m_log.indexOf("released w1 net"), m_log.indexOf("infer 1 -> w1"));
}

TEST_F(TaskSchedulerTest, EnqueuedOperationsRunOnTheTaskAndWorkerPools)
{
    auto scheduler = makeScheduler();
    scheduler->enqueueScheduleWorker(fakeWorker(1), &m_graph, 1);
    // Waits until w1 shows in the snapshot, so the worker is registered before the task arrives
    // and the match happens on the task pool.
    ASSERT_TRUE(test::waitUntil([&] { return scheduler->snapshotText("t").find("[w1]") != std::string::npos; }));
    scheduler->enqueueScheduleTask(task(1));
    ASSERT_TRUE(test::waitUntil([&] { return m_log.has("infer 1 -> w1"); }));
    // The match ran on the pool of the operation that found the other side waiting: here the task
    // pool.
    EXPECT_EQ(m_workers.inferThread(), "TS.TaskScheT0");

    scheduler->enqueueScheduleTask(task(2));
    // Task 2 waits first, so w2's request finds it and the handoff runs on the worker pool.
    ASSERT_TRUE(test::waitUntil([&] { return scheduler->getWaitTaskNum() == 1; }));
    scheduler->enqueueScheduleWorker(fakeWorker(2), &m_graph, 1);
    ASSERT_TRUE(test::waitUntil([&] { return m_log.has("infer 2 -> w2"); }));
    EXPECT_EQ(m_workers.inferThread(), "TS.WorkScheT0");

    scheduler->enqueueScheduleTask(task(3));
    ASSERT_TRUE(test::waitUntil([&] { return scheduler->getWaitTaskNum() == 1; }));
    scheduler->enqueueDescheduleGraph(&m_graph);
    ASSERT_TRUE(test::waitUntil([&] { return m_log.has("graph dropped net"); }));
    // The enqueued graph drop destroys task 3, which was still waiting.
    EXPECT_TRUE(m_log.has("destroy 3"));
}

TEST_F(TaskSchedulerTest, DestructionHandsEveryQueuedTaskForDestruction)
{
    {
        auto scheduler = makeScheduler(true);
        scheduler->scheduleTask(task(1));
        scheduler->scheduleTask(task(2, &m_client2));
        scheduler->scheduleTask(task(3, &m_client1, &m_other));
        // Enqueued just before destruction, task 4 is still scheduled before the queues are torn
        // down, so it is destroyed with the others: exactly four.
        scheduler->enqueueScheduleTask(task(4)); // still runs before the queues go
    }
    for (const char* id : {"1", "2", "3", "4"})
        EXPECT_TRUE(m_log.has(std::string("destroy ") + id)) << id;
    EXPECT_EQ(m_log.count("destroy "), 4u);
}

TEST_F(TaskSchedulerTest, SnapshotShowsGraphsWithWaitingTasksOrWorkers)
{
    auto scheduler = makeScheduler();
    VexaTask* waiting = task(7);
    scheduler->scheduleTask(waiting);
    scheduler->scheduleWorker(fakeWorker(2), &m_other, 1);
    scheduler->scheduleWorker(fakeWorker(3), &m_other, 1);
    const std::string text = scheduler->snapshotText("Regular");

    const std::string head = "TaskSnapshot(Regular)\n"
                             "----------------------------- TS.FCFS ------------------------------\n"
                             "Time: ";
    // The header holds the snapshot title and the scheduler name, framed in dashes, followed by
    // the time.
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    const std::string net = "GraphName: [net]\n  WaitingTasks(count=1):\n     [00] TaskId=7 Client=cam "
                            "ClientId=1 TimeToVexaHal=" +
                            waiting->getCreateTimeText() +
                            " TimeToTaskQueue=" + waiting->getQueueTimeText() +
                            "\n  WaitingWorkers(numWaitWorkers=0):\n";
    // A graph with workers but no tasks shows "numWaitTasks=0", a different label from the
    // "count=" line of a non-empty task list.
    const std::string other = "GraphName: [other]\n  WaitingTasks(numWaitTasks=0):\n"
                              "  WaitingWorkers(numWaitWorkers=2): [w2][w3]\n";
    EXPECT_NE(text.find(net), std::string::npos) << text;
    EXPECT_NE(text.find(other), std::string::npos) << text;
    // Graphs in ascending address order.
    EXPECT_EQ(text.find(net) < text.find(other), &m_graph < &m_other);
    // The text ends with the time taken in ms, then a rule of 71 dashes.
    const std::string tail = " ms\n" + std::string(71, '-');
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
    EXPECT_NE(text.find("TaskSnapshot costs "), std::string::npos);
}

TEST_F(TaskSchedulerTest, SnapshotListenerOnlyInBaseMode)
{
    {
        auto scheduler = makeScheduler();
        // Without the base snapshot mode no listener is registered.
        EXPECT_TRUE(m_printer.listeners().empty());
    }
    DeviceConfig config(R"({"debug_settings": {"info_printer": {"task_snapshot_mode": "base"}}})");
    {
        TaskSchedulerFCFS scheduler("TS.FCFS", m_ports, config);
        ASSERT_EQ(m_printer.listeners().size(), 1u);
        // Calling the registered listener prints a regular task snapshot.
        const std::string out = test::captureStdout([&] { m_printer.listeners()[0]->onPrintInfo(); });
        EXPECT_NE(out.find("TaskSnapshot(Regular)"), std::string::npos) << out;
    }
    // The scheduler removes its listener when it is destroyed.
    EXPECT_TRUE(m_printer.listeners().empty());
}

TEST_F(TaskSchedulerTest, FactoryPicksTheSchedulerByLowerCasedName)
{
    struct Case {
        const char* name;
        bool polling;
        const char* line;
    };
    // Names are compared in lower case: "FCFS" and "fcfs" pick FCFS, "Polling" picks polling, and
    // an unknown or empty name falls back to polling, with a different log line.
    const Case cases[] = {
        {"FCFS", false, "Info: ## TaskSchedulerFactory ## Created FCFS Task-Scheduler."},
        {"fcfs", false, "Info: ## TaskSchedulerFactory ## Created FCFS Task-Scheduler."},
        {"Polling", true, "Info: ## TaskSchedulerFactory ## Created Polling Task-Scheduler."},
        {"lifo", true,
         "Info: ## TaskSchedulerFactory ## Create default task scheduler -- TaskSchedulerPolling"},
        {"", true,
         "Info: ## TaskSchedulerFactory ## Create default task scheduler -- TaskSchedulerPolling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TaskSchedulerBase> scheduler;
        const std::string out = test::captureStdout(
            [&] { scheduler = TaskSchedulerFactory::createScheduler(c.name, m_ports, m_config); });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // The created type is checked by dynamic_cast, and its name must match the type.
        EXPECT_EQ(dynamic_cast<TaskSchedulerPolling*>(scheduler.get()) != nullptr, c.polling);
        EXPECT_EQ(scheduler->getName(), c.polling ? "TS.Polling" : "TS.FCFS");
    }
}

TEST_F(TaskSchedulerTest, PollingSchedulerServesTheClientsOfAGraphInTurn)
{
    auto scheduler = makeScheduler(true);
    scheduler->scheduleTask(task(1));
    scheduler->scheduleTask(task(2));
    scheduler->scheduleTask(task(3));
    scheduler->scheduleTask(task(4, &m_client2));
    for (int i = 0; i < 4; ++i)
        scheduler->scheduleWorker(fakeWorker(1), &m_graph, 1);
    std::vector<uint64_t> order;
    for (VexaTask* t : m_workers.tasksOf(fakeWorker(1)))
        order.push_back(t->getId());
    // Client 1 has tasks 1, 2, 3 and client 2 has task 4; serving clients in turn gives 1, 4, 2,
    // 3, not arrival order.
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 4, 2, 3}));
}

} // namespace
} // namespace vexa
