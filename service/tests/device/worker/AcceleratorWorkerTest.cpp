#include "service/src/device/worker/SlaveWorker.h"

#include "service/src/core/VexaGraph.h"
#include "service/tests/support/AcceleratorTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace vexa {
namespace {

using test::captureStdout;
using test::countOccurrences;

constexpr uint32_t kIn = 256;
constexpr uint32_t kOut = 32;

// A slave worker pipelining tasks through a clone of an emulated accelerator, fed one
// task per request for work as a scheduler with a full queue would.
class AcceleratorWorkerTest : public test::AcceleratorTest {
protected:
    void SetUp() override
    {
        addDevice();
        const daxemu::GraphSpec spec = graphSpec(kIn, kOut);
        m_graphBytes = daxemu::buildGraph(spec);
        m_graph = makeGraph(1, spec);
        m_master = openMaster();
        ASSERT_NE(m_master, nullptr);
        m_master->setFifoElementNum(5);
        m_worker = m_master->clone();
        m_services.taskManager.onScheduleWorker = [this](WorkThread*, VexaGraph*) {
            const size_t i = m_fed++;
            if (i < m_tasks.size())
                m_slave->enqueueLoadTensor(m_tasks[i].task.get());
        };
    }

    void TearDown() override { m_slave.reset(); }

    void addTask(uint64_t id, bool outputMissing = false)
    {
        m_tasks.push_back(test::makeClientTask(id, m_graph.get(), m_graphBytes, kIn, kOut,
                                               outputMissing ? "vexa-test-shm-never-made" : ""));
    }

    // Builds the worker and loads the graph, which starts the feeding; or hands the
    // worker every task at once.
    void run(bool feedOnRequest = true)
    {
        if (!feedOnRequest)
            m_fed = m_tasks.size();
        m_slave = std::make_unique<SlaveWorker>("WtS0", nullptr, m_worker.get(), 3, m_services.ports(), m_config);
        ASSERT_EQ(m_slave->enqueueLoadGraph(m_graph.get()).get(), VEXA_OK);
        if (!feedOnRequest) {
            for (auto& t : m_tasks)
                m_slave->enqueueLoadTensor(t.task.get());
        }
        ASSERT_TRUE(m_services.ends.waitTotal(m_tasks.size()));
    }

    std::vector<std::string> endOf(size_t i) { return m_services.ends.of(m_tasks[i].task.get()); }
    bool outputArrived(size_t i) const { return m_tasks[i].outputArrived(); }

    test::FakeServices m_services;
    std::vector<test::ClientTask> m_tasks;
    std::atomic<size_t> m_fed{0};
    std::unique_ptr<SlaveWorker> m_slave;
};

TEST_F(AcceleratorWorkerTest, TasksRunInOrderAndOneClientsBadBufferDoesNotStopTheWorker)
{
    for (uint64_t id = 1; id <= 8; ++id)
        addTask(id, id == 4);
    const std::string log = captureStdout([&] { run(); });
    for (size_t i = 0; i < m_tasks.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 3) {
            // Back to the scheduler, which may try it elsewhere; the device never saw it.
            EXPECT_EQ(endOf(i), std::vector<std::string>{"returned"});
            continue;
        }
        EXPECT_EQ(endOf(i), std::vector<std::string>{"done 0"});
        EXPECT_TRUE(outputArrived(i));
    }
    EXPECT_NE(m_slave->getState(), SlaveWorker::DAX_ERROR);
    EXPECT_EQ(log.find("unmatched"), std::string::npos) << log;
    EXPECT_TRUE(booted());
}

TEST_F(AcceleratorWorkerTest, DeviceFailureResetsOnceAndStopsTheWorker)
{
    for (uint64_t id = 1; id <= 4; ++id)
        addTask(id);
    fault("fail daxFifoReadElem -2 count=1");
    // All at once: a worker that stops asks for no more.
    const std::string log = captureStdout([&] { run(false); });
    EXPECT_EQ(m_slave->getState(), SlaveWorker::DAX_ERROR);
    EXPECT_EQ(countOccurrences(log, "hardware reset device(1.3-) finished"), 1u) << log;
    EXPECT_FALSE(booted());
    // Results are read in input order: none can come after the first one failed.
    for (size_t i = 0; i < m_tasks.size(); ++i)
        EXPECT_EQ(endOf(i), std::vector<std::string>{"returned"}) << i;
}

} // namespace
} // namespace vexa
