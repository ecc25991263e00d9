/*
 * Tests VexaTask and TaskBufferSet with a FakeClock at 10000 ticks per millisecond and one shared
 * VexaGraph. A task is built from a client that may be null, the graph, a set of input, output and
 * aux buffer descriptions, and the request sequence number. Construction counts the task on the
 * client; destruction unmaps the buffers, settles the client and warns if the create-response
 * handshake is still open. Whichever of cacheTaskDoneMsg and setCreateRspSent comes first, the
 * task-done event goes out exactly once, and state changes stamp the times that getPhaseText turns
 * into phase lengths.
 */
#include "service/src/core/VexaTask.h"

#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaGraph.h"
#include "service/tests/support/FakeClock.h"
#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace vexa {
namespace {

using test::ClientBlock;
using test::FakeClock;

class TestConfig : public ServiceConfigParser {};

// 10000 ticks make a millisecond, so one tick is 100 ns.
constexpr int64_t kTicksPerMs = 10000;

// A mapped POSIX shared-memory object shows up in /proc/self/maps as /dev/shm/<name>, so finding
// that path tells whether this process still maps it.
bool isMappedInThisProcess(const std::string& shmName)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/dev/shm/" + shmName) != std::string::npos)
            return true;
    }
    return false;
}

TaskBuffer describe(int32_t type, const std::string& name, int32_t fd, uint64_t size)
{
    TaskBuffer b;
    b.bufferType = type;
    b.descriptorKind = 7;
    b.name = name;
    b.fd = fd;
    b.size = size;
    b.used = true;
    return b;
}

// What a device does when it maps a buffer.
void mapLikeADevice(TaskBuffer& buffer)
{
    // The mapping object stays in the buffer so that release() can unmap it and reset it later.
    buffer.mapping.reset(new ShareMemory());
    buffer.data = buffer.mapping->open(buffer.name.c_str(), buffer.size);
}

class VexaTaskTest : public ::testing::Test {
protected:
    VexaTaskTest()
    {
        // Fixing TZ to UTC makes the time texts the same on any machine: 1000 ms after the epoch
        // reads 00:00:01.000.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    std::unique_ptr<VexaTask> makeTask(uint64_t id = 9, VexaClient* client = nullptr)
    {
        return std::make_unique<VexaTask>(
            id, client, &m_graph,
            TaskBufferSet::create(describe(2, "in", 11, 8), describe(2, "out", 12, 8),
                                  describe(2, "aux", 13, 8)),
            kReqSeqNo, m_clock);
    }

    TestConfig m_config;
    FakeClock m_clock;
    // Declared after m_config and m_clock, which it refers to, so that those members are already
    // built when it is.
    VexaGraph m_graph{5, 1, std::malloc(16), 16, "net", m_config, m_clock};
    static constexpr uint64_t kReqSeqNo = 77;
};

TEST_F(VexaTaskTest, BufferSetCopiesDescriptionsUnmapped)
{
    TaskBuffer mapped = describe(2, "in", 3, 64);
    mapped.data = &mapped; // a stale address must not come along
    auto set = TaskBufferSet::create(mapped, describe(0, "out", 4, 32), describe(2, "aux", 5, 16));
    const TaskBuffer* in = set->getInputBuffer();
    EXPECT_EQ(in->bufferType, 2);
    EXPECT_EQ(in->descriptorKind, 7);
    EXPECT_EQ(in->name, "in");
    EXPECT_EQ(in->fd, 3);
    EXPECT_EQ(in->size, 64u);
    EXPECT_TRUE(in->used);
    // Only the described fields are copied; data and mapping start empty.
    EXPECT_EQ(in->data, nullptr);
    EXPECT_FALSE(in->mapping);
    EXPECT_EQ(set->getOutputBuffer()->name, "out");
    EXPECT_EQ(set->getAuxBuffer()->name, "aux");

    // Nothing mapped: releasing changes nothing.
    set->release();
    EXPECT_EQ(set->getOutputBuffer()->bufferType, 0);
    EXPECT_EQ(set->getAuxBuffer()->size, 16u);
}

TEST_F(VexaTaskTest, ReleaseUnmapsOnlySharedMemoryBuffers)
{
    ClientBlock input(4096, false), aux(4096, false);
    auto set = TaskBufferSet::create(describe(2, input.name(), 3, 4096), describe(0, "", 4, 16),
                                     describe(2, aux.name(), 5, 4096));
    // Input and aux are type 2 and are mapped as a device would map them; the output is type 0 and
    // only gets a pointer.
    mapLikeADevice(*set->getInputBuffer());
    mapLikeADevice(*set->getAuxBuffer());
    ASSERT_NE(set->getInputBuffer()->data, nullptr);
    ASSERT_NE(set->getAuxBuffer()->data, nullptr);
    static_cast<char*>(set->getInputBuffer()->data)[0] = 'x';
    // A buffer of another kind is never ours to unmap, whatever it points at.
    int foreign = 0;
    set->getOutputBuffer()->data = &foreign;

    set->release();
    EXPECT_EQ(set->getInputBuffer()->data, nullptr);
    EXPECT_FALSE(set->getInputBuffer()->mapping);
    EXPECT_EQ(set->getAuxBuffer()->data, nullptr);
    EXPECT_FALSE(isMappedInThisProcess(input.name()));
    EXPECT_FALSE(isMappedInThisProcess(aux.name()));
    EXPECT_EQ(set->getOutputBuffer()->data, &foreign);
}

TEST_F(VexaTaskTest, DestroyingTheTaskReleasesItsBuffersAndSettlesTheClient)
{
    ClientBlock input(4096, false);
    VexaClient client(3, "cam", 1, 0, -1, m_config, m_clock);
    auto set = TaskBufferSet::create(describe(2, input.name(), 21, 4096), describe(2, "o", 22, 8),
                                     describe(2, "a", 23, 8));
    mapLikeADevice(*set->getInputBuffer());
    ASSERT_TRUE(isMappedInThisProcess(input.name()));

    auto task = std::make_unique<VexaTask>(9, &client, &m_graph, std::move(set), kReqSeqNo, m_clock);
    // Constructing the task already counts it on the client.
    EXPECT_EQ(client.getTaskNum(), 1);
    EXPECT_EQ(task->getClientId(), 3u);
    EXPECT_EQ(task->getClientName(), "cam");
    EXPECT_EQ(task->getReqSeqNo(), 77u);
    EXPECT_EQ(task->getGraph(), &m_graph);
    task->setCreateRspSent();

    // The close line names the client, graph 5 and the descriptors 21, 22 and 23, and is logged
    // only at DEBUG level.
    Log::setLevelMask(kDefaultLogMask | DEBUG);
    const std::string out = test::captureStdout([&] { task.reset(); });
    Log::setLevelMask(kDefaultLogMask);
    EXPECT_NE(out.find("[TrackFd] close: clientId=3 graphId=5 inFd=21 outFd=22 auxFd=23"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("m_isCreateRspSent"), std::string::npos) << out;
    EXPECT_FALSE(isMappedInThisProcess(input.name()));
    // Destruction settles the client: the task count returns to 0 and the inference count reaches
    // 1.
    EXPECT_EQ(client.getTaskNum(), 0);
    EXPECT_EQ(client.getInferTimes(), 1u);
}

TEST_F(VexaTaskTest, TaskWithoutClientOrBuffersSkipsThoseSteps)
{
    auto task = std::make_unique<VexaTask>(4, nullptr, nullptr, nullptr, kReqSeqNo, m_clock);
    EXPECT_EQ(task->getClientId(), 0u);
    EXPECT_EQ(task->getClientName(), "");
    EXPECT_EQ(task->getBuffers(), nullptr);
    task->setCreateRspSent();
    Log::setLevelMask(kDefaultLogMask | DEBUG);
    const std::string out = test::captureStdout([&] { task.reset(); });
    Log::setLevelMask(kDefaultLogMask);
    // With no client and no buffers, destruction logs nothing, not even the close line.
    EXPECT_EQ(out, "");
}

TEST_F(VexaTaskTest, UnsentCreateResponseOrHeldEventIsWarnedAtDestruction)
{
    auto unsent = makeTask();
    std::string out = test::captureStdout([&] { unsent.reset(); });
    // The warning prints the flag and the held message's pointer: 0 when nothing is held, a 0x
    // address when something is.
    EXPECT_NE(out.find("m_isCreateRspSent=0, m_taskDoneMsg=0"), std::string::npos) << out;

    auto held = makeTask();
    ASSERT_TRUE(held->cacheTaskDoneMsg(std::make_shared<VexaMsgRspBase>()));
    held->setCreateRspSent();
    out = test::captureStdout([&] { held.reset(); });
    EXPECT_NE(out.find("m_isCreateRspSent=1, m_taskDoneMsg=0x"), std::string::npos) << out;

    auto cleared = makeTask();
    ASSERT_TRUE(cleared->cacheTaskDoneMsg(std::make_shared<VexaMsgRspBase>()));
    cleared->setCreateRspSent();
    cleared->clearTaskDoneMsg();
    out = test::captureStdout([&] { cleared.reset(); });
    EXPECT_EQ(out.find("m_isCreateRspSent"), std::string::npos) << out;
}

TEST_F(VexaTaskTest, HandshakeInBothOrders)
{
    auto event = std::make_shared<VexaMsgRspBase>();
    event->mutable_task_done()->set_task_id(9);

    // Task done first: the event waits for the create-task response.
    auto early = makeTask();
    // true means the task now holds the event; the later setCreateRspSent hands it back for the
    // caller to send.
    EXPECT_TRUE(early->cacheTaskDoneMsg(event));
    EXPECT_EQ(early->setCreateRspSent(), event);
    early->clearTaskDoneMsg();

    // Response first: the event is not held and goes out at once.
    auto late = makeTask();
    EXPECT_EQ(late->setCreateRspSent(), nullptr);
    // false means the response is already out, so the caller sends the event itself and nothing is
    // held afterwards.
    EXPECT_FALSE(late->cacheTaskDoneMsg(event));
    EXPECT_EQ(late->setCreateRspSent(), nullptr);
}

// The result dispatcher's two threads race; exactly one of them may send the event.
TEST_F(VexaTaskTest, HandshakeRaceSendsTheEventExactlyOnce)
{
    // Both threads spin on go so that their calls overlap as closely as possible; 300 rounds give
    // the race many chances to land either way.
    for (int round = 0; round < 300; ++round) {
        auto task = makeTask(static_cast<uint64_t>(round));
        auto event = std::make_shared<VexaMsgRspBase>();
        std::atomic<int> sends{0};
        std::atomic<bool> go{false};
        std::thread doneSide([&] {
            while (!go) {
            }
            if (!task->cacheTaskDoneMsg(event))
                ++sends;
        });
        std::thread responseSide([&] {
            while (!go) {
            }
            if (task->setCreateRspSent() != nullptr)
                ++sends;
        });
        go = true;
        doneSide.join();
        responseSide.join();
        ASSERT_EQ(sends.load(), 1) << "round " << round;
        // Clearing a possibly held event before destruction keeps the destruction from warning.
        task->clearTaskDoneMsg();
    }
}

TEST_F(VexaTaskTest, StatesStampTheirTimes)
{
    m_clock.setTicks(1000 * kTicksPerMs);
    auto task = makeTask();
    EXPECT_EQ(task->getState(), VEXA_TASK_CREATED);

    m_clock.setTicks(1200 * kTicksPerMs);
    task->setState(VEXA_TASK_QUEUED);
    m_clock.setTicks(1250 * kTicksPerMs);
    task->setState(VEXA_TASK_QUEUED); // queued again: only the last stamp counts
    m_clock.setTicks(1300 * kTicksPerMs);
    task->setState(VEXA_TASK_LOADING);
    m_clock.setTicks(1345 * kTicksPerMs + 9999);
    task->setState(VEXA_TASK_EXECUTING);
    m_clock.setTicks(1400 * kTicksPerMs);
    task->setState(VEXA_TASK_DONE);
    EXPECT_EQ(task->getState(), VEXA_TASK_DONE);
    // Phases are differences between stamps in whole ms, truncated. Push is 1250 − 1000 = 250,
    // Wait is 1300 − 1250 = 50, Load is 1345.9999 − 1300 = 45 and Exec is 1400 − 1345.9999 = 54.
    EXPECT_EQ(task->getPhaseText(),
              "taskId=9 PushPhase=250ms WaitPhase=50ms LoadPhase=45ms ExecPhase=54ms");

    // 2 is a state without a stamp; 10 and -1 are not states at all.
    m_clock.setTicks(9000 * kTicksPerMs);
    task->setState(2);
    EXPECT_EQ(task->getState(), 2);
    task->setState(10);
    task->setState(-1);
    EXPECT_EQ(task->getState(), 2);
    EXPECT_EQ(task->getPhaseText(),
              "taskId=9 PushPhase=250ms WaitPhase=50ms LoadPhase=45ms ExecPhase=54ms");

    // These are the creation time and the last queue stamp, formatted in UTC.
    EXPECT_EQ(task->getCreateTimeText(), "00:00:01.000");
    EXPECT_EQ(task->getQueueTimeText(), "00:00:01.250");
}

TEST_F(VexaTaskTest, TaskThatNeverWaitedPushesUntilLoading)
{
    m_clock.setTicks(5000 * kTicksPerMs);
    auto task = makeTask(12);
    m_clock.setTicks(5030 * kTicksPerMs);
    task->setState(VEXA_TASK_LOADING);
    m_clock.setTicks(5031 * kTicksPerMs);
    task->setState(VEXA_TASK_EXECUTING);
    m_clock.setTicks(5041 * kTicksPerMs);
    task->setState(VEXA_TASK_DONE);
    // With no queue stamp, Push runs from creation to loading (30 ms) and Wait is 0.
    EXPECT_EQ(task->getPhaseText(),
              "taskId=12 PushPhase=30ms WaitPhase=0ms LoadPhase=1ms ExecPhase=10ms");
    EXPECT_EQ(task->getQueueTimeText(), "00:00:00.000");

    // A task destroyed before it got anywhere shows whatever the zero stamps give.
    auto fresh = makeTask(13);
    // fresh was created at 5041 ms and has only its creation stamp, so Push is 0 − 5041 and every
    // other phase is 0.
    EXPECT_EQ(fresh->getPhaseText(),
              "taskId=13 PushPhase=-5041ms WaitPhase=0ms LoadPhase=0ms ExecPhase=0ms");
    // Both tasks are marked sent so that their destruction does not warn.
    fresh->setCreateRspSent();
    task->setCreateRspSent();
}

// An ended task is owed one event with its reason, unless a result is on its way
// already or its client let it go; the first reason stands.
TEST_F(VexaTaskTest, AnEndedTaskOwesOneEventWithTheFirstReason)
{
    const struct {
        const char* what;
        bool doneFirst;
        bool cancelAfter;
        int owed; // 0: none
    } cases[] = {
        {"ended", false, false, -111},
        {"done before it ended", true, false, 0},
        {"let go after it ended", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = makeTask();
        if (c.doneFirst)
            task->setState(VEXA_TASK_DONE);
        task->end(-111);
        task->end(-5);
        if (c.cancelAfter)
            task->cancel();
        // end cancels only a task that is not yet done. Cancelling an ended task again makes it
        // drop its task-done event and owe nothing.
        EXPECT_EQ(task->isCanceled(), !c.doneFirst);
        EXPECT_EQ(task->dropsTaskDone(), c.cancelAfter);
        int status = 0;
        EXPECT_EQ(task->takeEndAnswer(status), c.owed != 0);
        EXPECT_EQ(status, c.owed);
        // takeEndAnswer hands out the reason once; a second call finds nothing.
        EXPECT_FALSE(task->takeEndAnswer(status)) << "owed twice";
        task->setCreateRspSent();
    }
}

TEST_F(VexaTaskTest, CancelAndLoadCount)
{
    auto task = makeTask();
    EXPECT_FALSE(task->isCanceled());
    task->cancel();
    task->cancel();
    EXPECT_TRUE(task->isCanceled());
    for (int i = 0; i < 4; ++i)
        task->increaseLoadCount();
    EXPECT_EQ(task->getLoadCount(), 4);
    task->setTraceId(42);
    EXPECT_EQ(task->getTraceId(), 42u);
    task->setCreateRspSent();
}

} // namespace
} // namespace vexa
