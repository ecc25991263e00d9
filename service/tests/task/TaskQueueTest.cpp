#include "service/src/task/TaskQueueFIFO.h"
#include "service/src/task/TaskQueuePolling.h"

#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaTask.h"
#include "service/tests/support/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vexa {
namespace {

using test::DeviceConfig;

class RecordingSink : public DroppedTaskSink {
public:
    void onTaskDropped(VexaTask* task) override { ids.push_back(task->getId()); }
    std::vector<uint64_t> ids;
};

// Tasks of clients 1 to 9; the queue under test never owns them.
class TaskQueueTest : public ::testing::Test {
protected:
    VexaTask* task(uint64_t id, uint64_t clientId)
    {
        auto& client = m_clients[clientId];
        if (!client)
            client.reset(new VexaClient(clientId, "c" + std::to_string(clientId), 1, 0, -1, m_config));
        m_tasks.emplace_back(new VexaTask(id, client.get(), nullptr, nullptr, 0));
        return m_tasks.back().get();
    }
    static std::vector<uint64_t> popAll(TaskQueueBase& queue)
    {
        std::vector<uint64_t> ids;
        while (VexaTask* t = queue.pop())
            ids.push_back(t->getId());
        return ids;
    }

    DeviceConfig m_config;
    std::map<uint64_t, std::unique_ptr<VexaClient>> m_clients;
    std::vector<std::unique_ptr<VexaTask>> m_tasks;
    RecordingSink m_sink;
};

using Ids = std::vector<uint64_t>;

TEST_F(TaskQueueTest, FifoHandsOutInArrivalOrderWithFrontPushesFirst)
{
    TaskQueueFIFO queue(m_sink);
    EXPECT_EQ(queue.pop(), nullptr);
    VexaTask* a = task(1, 1);
    EXPECT_TRUE(queue.push(a, false));
    EXPECT_EQ(a->getState(), VEXA_TASK_QUEUED);
    queue.push(task(2, 2), false);
    queue.push(task(3, 1), false);
    queue.push(task(4, 2), true); // given back by a worker
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(popAll(queue), (Ids{4, 1, 2, 3}));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(m_sink.ids.empty());
}

TEST_F(TaskQueueTest, FifoRemovalHandsTheTaskOnlyWhenItWasQueued)
{
    VexaTask* stranger = task(9, 1);
    {
        TaskQueueFIFO queue(m_sink);
        VexaTask* a = task(1, 1);
        queue.push(a, false);
        queue.push(task(2, 2), false);
        queue.push(task(3, 1), false);
        queue.push(task(4, 3), false);

        EXPECT_FALSE(queue.remove(stranger));
        EXPECT_TRUE(m_sink.ids.empty());
        EXPECT_TRUE(queue.remove(a));
        EXPECT_FALSE(queue.remove(a));
        EXPECT_EQ(m_sink.ids, (Ids{1}));
        EXPECT_EQ(queue.size(), 3u);

        EXPECT_TRUE(queue.removeTasksOfClient(1));
        EXPECT_TRUE(queue.removeTasksOfClient(7)); // nothing matches: still true
        EXPECT_EQ(m_sink.ids, (Ids{1, 3}));
        EXPECT_EQ(queue.size(), 2u);
    }
    // What is still queued goes to the sink, front to back.
    EXPECT_EQ(m_sink.ids, (Ids{1, 3, 2, 4}));
}

TEST_F(TaskQueueTest, PollingServesClientsRoundRobinInAscendingId)
{
    TaskQueuePolling queue(m_sink);
    EXPECT_EQ(queue.pop(), nullptr);
    queue.push(task(1, 1), false); // a1
    queue.push(task(2, 1), false); // a2
    queue.push(task(3, 2), false); // b1
    EXPECT_EQ(popAll(queue), (Ids{1, 3, 2}));

    // All lists empty: nothing, and the next push of anyone is served next.
    EXPECT_EQ(queue.pop(), nullptr);
    queue.push(task(4, 2), false);
    EXPECT_EQ(queue.pop()->getId(), 4u);

    // Within a client, a task pushed to the front leaves first.
    queue.push(task(5, 1), false);
    queue.push(task(6, 1), true);
    queue.push(task(7, 2), false);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(popAll(queue), (Ids{6, 7, 5}));
}

TEST_F(TaskQueueTest, PollingCursorWrapsAndSkipsEmptyClients)
{
    TaskQueuePolling queue(m_sink);
    queue.push(task(1, 3), false);
    queue.push(task(2, 7), false);
    queue.push(task(3, 3), false);
    EXPECT_EQ(queue.pop()->getId(), 1u); // cursor now on client 7
    EXPECT_EQ(queue.pop()->getId(), 2u); // client 7 served, cursor back on 3
    EXPECT_EQ(queue.pop()->getId(), 3u); // cursor on 7 again, client 7 empty
    queue.push(task(4, 3), false);
    EXPECT_EQ(queue.pop()->getId(), 4u); // wraps to client 3
    queue.push(task(5, 7), false);
    queue.push(task(6, 3), false);
    EXPECT_EQ(queue.pop()->getId(), 5u); // the cursor stayed on 7
}

TEST_F(TaskQueueTest, PollingRemovalOfTheClientUnderTheCursorMovesItOn)
{
    {
        TaskQueuePolling queue(m_sink);
        queue.push(task(1, 1), false);
        queue.push(task(2, 2), false);
        queue.push(task(3, 2), false);
        queue.push(task(4, 3), false);
        EXPECT_EQ(queue.pop()->getId(), 1u); // cursor on client 2

        EXPECT_FALSE(queue.removeTasksOfClient(9));
        EXPECT_TRUE(queue.removeTasksOfClient(2));
        EXPECT_EQ(m_sink.ids, (Ids{2, 3}));
        queue.push(task(5, 1), false);
        EXPECT_EQ(queue.pop()->getId(), 4u); // client 3 is next, not 1

        VexaTask* other = task(6, 8); // a client without an entry here
        EXPECT_FALSE(queue.remove(other));
        VexaTask* queued = task(7, 1);
        queue.push(queued, false);
        EXPECT_FALSE(queue.remove(task(8, 1)));
        EXPECT_TRUE(queue.remove(queued));
        EXPECT_EQ(m_sink.ids, (Ids{2, 3, 7}));

        // Removing the only client empties the map; a later push starts afresh.
        EXPECT_TRUE(queue.removeTasksOfClient(1));
        EXPECT_TRUE(queue.removeTasksOfClient(3));
        EXPECT_EQ(queue.pop(), nullptr);
        queue.push(task(9, 4), false);
        queue.push(task(10, 6), false);
        queue.push(task(11, 5), false);
    }
    // Ascending client order, front to back within each.
    EXPECT_EQ(m_sink.ids, (Ids{2, 3, 7, 5, 9, 11, 10}));
}

TEST_F(TaskQueueTest, SnapshotsListTheWaitingTasks)
{
    TaskQueueFIFO fifo(m_sink);
    EXPECT_EQ(fifo.snapshot(), "WaitingTasks(count=0):\n");
    VexaTask* a = task(21, 1);
    fifo.push(a, false);
    const std::string line = "[00] TaskId=21 Client=c1 ClientId=1 TimeToVexaHal=" +
                             a->getCreateTimeText() + " TimeToTaskQueue=" +
                             a->getQueueTimeText() + "\n";
    EXPECT_EQ(fifo.snapshot(), "WaitingTasks(count=1):\n     " + line);

    TaskQueuePolling polling(m_sink);
    for (uint64_t i = 0; i < 11; ++i)
        polling.push(task(100 + i, 2), false);
    polling.push(task(200, 5), false);
    polling.pop(); // task 100; client 5's entry stays behind the cursor
    polling.pop(); // task 200: client 5 is now empty but listed
    const std::string text = polling.snapshot();
    EXPECT_EQ(text.find("WaitingTasks(numClients=2 numTasks=10):\n"
                        "     TaskQueue for client(id:2) (numTasks=10):\n"
                        "       [00] TaskId=101 Client=c2 ClientId=2 "),
              0u)
        << text;
    EXPECT_NE(text.find("       [09] TaskId=110 "), std::string::npos) << text;
    EXPECT_NE(text.find("\n     TaskQueue for client(id:5) (numTasks=0):\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
} // namespace vexa
