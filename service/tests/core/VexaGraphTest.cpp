/*
 * Exercises VexaGraph: its data and hash, its pending and rate bookkeeping, the device requirement
 * derived from them, and its client, tag and device sets. Every graph takes a TestConfig and a
 * FakeClock, so the steady-clock milliseconds set by the test drive rates, pending start times and
 * the aging of samples. The requirement tests feed inference-time samples and frames-in and
 * frames-out events, then check the fpsIn, fpsOut and waiting-task figures that getDevReqNum
 * combines. Client names are resolved through FakeClients, a ClientLookup backed by a map.
 */
#include "service/src/core/VexaGraph.h"

#include "service/src/core/ClientLookup.h"
#include "service/src/core/VexaClient.h"
#include "service/tests/support/FakeClock.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace vexa {
namespace {

using test::FakeClock;
using test::TempDir;

// A configuration of the test's own; the daemon's is the singleton.
class TestConfig : public ServiceConfigParser {};

// Allocates at least one byte so that a zero size still yields a real pointer; memset with size 0
// writes nothing.
void* bytes(uint64_t size, char fill = 'g')
{
    void* p = std::malloc(size > 0 ? size : 1);
    std::memset(p, fill, size);
    return p;
}

class VexaGraphTest : public ::testing::Test {
protected:
    // A 64-byte in-memory graph with id 1 for client 7, the creator that the client tests count
    // on.
    std::unique_ptr<VexaGraph> makeGraph(const std::string& name = "net")
    {
        return std::make_unique<VexaGraph>(1, 7, bytes(64), 64, name, m_config, m_clock);
    }

    TestConfig m_config;
    FakeClock m_clock;
};

TEST_F(VexaGraphTest, MemoryRequirementIsWholeMebibytesOfTheData)
{
    // The requirement is the size in whole MiB, rounded down: 1048575 bytes gives 0, exactly 2^20
    // gives 1, and 5 MiB plus one byte gives 5.
    const std::pair<uint64_t, int> cases[] = {
        {1048575, 0}, {1048576, 1}, {5 * 1048576 + 1, 5}, {0, 0}};
    for (const auto& c : cases) {
        VexaGraph graph(1, 7, bytes(c.first), c.first, "net", m_config, m_clock);
        EXPECT_EQ(graph.getMemoryRequirement(), c.second) << c.first;
    }
    VexaGraph graph(1, 7, bytes(1048575), 1048575, "net", m_config, m_clock);
    graph.setMemoryRequirement(12);
    EXPECT_EQ(graph.getMemoryRequirement(), 12);
}

TEST_F(VexaGraphTest, FileGraphCarriesTheFileDigest)
{
    test::TempDir dir;
    // 3000 bytes of 'x' plus "tail" make 3004, and the last four bytes show that the whole file
    // was read in.
    const std::string path = dir.write("g.blob", std::string(3000, 'x') + "tail");
    VexaGraph graph(3, 9, path, "fromFile", m_config, m_clock);
    EXPECT_EQ(graph.getDataSize(), 3004u);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(graph.getData()) + 3000, "tail", 4), 0);
    EXPECT_EQ(graph.getHash(), sha1OfFile(path.c_str()));
    EXPECT_EQ(graph.getHash().size(), 40u);
    EXPECT_EQ(graph.getGraphPath(), path);
    // The creating client counts as one of the graph's clients from construction.
    EXPECT_TRUE(graph.hasClients());

    // A graph built from memory hashes its own bytes instead, and its path stays empty.
    VexaGraph inMemory(4, 9, bytes(4, 'q'), 4, "fromMemory", m_config, m_clock);
    EXPECT_EQ(inMemory.getHash(), sha1Hex("qqqq", 4));
    EXPECT_EQ(inMemory.getGraphPath(), "");
}

TEST_F(VexaGraphTest, UnreadableFileLeavesNoDataAndNoIdentity)
{
    test::TempDir dir;
    // Stdout is captured only to keep the load error out of the test output.
    testing::internal::CaptureStdout();
    VexaGraph graph(3, 9, dir.path() + "/missing.blob", "gone", m_config, m_clock);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(graph.getData(), nullptr);
    EXPECT_EQ(graph.getDataSize(), 0u);
    EXPECT_EQ(graph.getHash(), "");
}

TEST_F(VexaGraphTest, PendingCountsCyclesAfterTheFirst)
{
    auto graph = makeGraph();
    int64_t start = -1;
    EXPECT_FALSE(graph->getPendingStartTime(start));
    EXPECT_EQ(start, -1);

    m_clock.setSteadyMs(100);
    // The first setPending(true) records the start time in nanoseconds, and each later one counts
    // a cycle: calls at 100, 200 and 300 ms give 2 cycles and a start of 100000000.
    graph->setPending(true);
    m_clock.setSteadyMs(200);
    graph->setPending(true);
    m_clock.setSteadyMs(300);
    graph->setPending(true);
    EXPECT_TRUE(graph->isPending());
    EXPECT_EQ(graph->getOutCycleNum(), 2);
    ASSERT_TRUE(graph->getPendingStartTime(start));
    EXPECT_EQ(start, 100 * 1000000);

    // Clearing pending resets both the cycle count and the start, so the next pending period
    // starts afresh at 900 ms.
    graph->setPending(false);
    EXPECT_FALSE(graph->isPending());
    EXPECT_EQ(graph->getOutCycleNum(), 0);
    EXPECT_FALSE(graph->getPendingStartTime(start));

    m_clock.setSteadyMs(900);
    graph->setPending(true);
    ASSERT_TRUE(graph->getPendingStartTime(start));
    EXPECT_EQ(start, 900 * 1000000);
}

TEST_F(VexaGraphTest, InferTimeWindowKeepsTheLast200PositiveSamples)
{
    auto graph = makeGraph();
    EXPECT_EQ(graph->getAvgInferTime(), 0.0f);
    // Zero and negative samples are dropped rather than averaged in.
    graph->addInferTime(0.0f);
    graph->addInferTime(-4.0f);
    EXPECT_EQ(graph->getAvgInferTime(), 0.0f);

    // 401 plus 199 ones sum to 600 over 200 samples, an average of 3.
    graph->addInferTime(401.0f);
    for (int i = 0; i < 199; ++i)
        graph->addInferTime(1.0f);
    EXPECT_FLOAT_EQ(graph->getAvgInferTime(), 600.0f / 200.0f);
    // The 201st sample pushes the first one out.
    graph->addInferTime(1.0f);
    // Once 401 is pushed out, 200 ones remain and the average is 1.
    EXPECT_FLOAT_EQ(graph->getAvgInferTime(), 1.0f);
}

TEST_F(VexaGraphTest, FpsOutWithoutWaitingTaskIsReportedAndStillCounted)
{
    auto graph = makeGraph();
    testing::internal::CaptureStdout();
    m_clock.setSteadyMs(0);
    // Rates are count × 1000 / span, so two frames-out at 0 and 10 ms read as 200 per second. Each
    // of these calls found no waiting task, logged the error and left the count at 0.
    graph->updateFpsOut();
    m_clock.setSteadyMs(10);
    graph->updateFpsOut();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: updateFpsOut encountered internal error"), std::string::npos);
    EXPECT_EQ(graph->getWaitTaskNum(), 0u);
    EXPECT_FLOAT_EQ(graph->getFpsOut(), 200.0f);

    graph->updateFpsIn();
    graph->updateFpsIn();
    EXPECT_EQ(graph->getWaitTaskNum(), 2u);
    graph->updateFpsOut();
    EXPECT_EQ(graph->getWaitTaskNum(), 1u);
}

// One step of a scenario: at time t, `in` frames-in and then `out` frames-out events.
struct Step {
    int64_t t;
    int in;
    int out;
};

// One scenario for getDevReqNum: the inputs, then the rates and backlog they must produce at
// queryAt, then the expected requirement.
struct DevReqCase {
    const char* what;
    std::vector<float> inferTimes;
    std::vector<Step> steps;
    int64_t queryAt;
    uint32_t wait;
    float fpsIn;
    float fpsOut;
    float expected;
};

TEST_F(VexaGraphTest, DeviceRequirementFollowsRatesAndBacklog)
{
    // The requirement is fpsIn / computePower × (1 + waitTasks / fpsOut) × factor, where
    // computePower is 100 for a 20 ms sample and 200 for 10 ms. With no rates it is waitTasks /
    // computePower, with no samples a backlog gives 0.5, and factor is 1.5 only on a whole result.
    // In "behind with backlog", 4 frames in over 80 ms give 50 and 2 out over 30 to 80 ms give 40,
    // so the result is 0.5 × 1.05 = 0.525.
    const DevReqCase cases[] = {
        {"no samples, idle", {}, {}, 0, 0, 0.0f, 0.0f, 0.0f},
        {"no samples, backlog", {}, {{0, 3, 0}}, 60000, 3, 0.0f, 0.0f, 0.5f},
        // 100 in, 100 out, nothing waiting: exactly one device, kept up: headroom 1.5.
        {"keeps up on a whole device", {20.0f}, {{0, 1, 1}, {20, 1, 1}}, 20, 0, 100.0f, 100.0f, 1.5f},
        // 0.5 x (1 + 2 / 40).
        {"behind with backlog", {20.0f}, {{0, 3, 0}, {30, 0, 1}, {80, 1, 1}}, 80, 2, 50.0f, 40.0f,
         0.525f},
        // Nothing in or out within the window: 3 / computePower(200).
        {"backlog only", {10.0f}, {{0, 3, 0}}, 60000, 3, 0.0f, 0.0f, 0.015f},
        // Idle with samples: 0 devices, still "whole": 0 x 1.5.
        {"idle with samples", {10.0f}, {}, 0, 0, 0.0f, 0.0f, 0.0f},
        // 50 in, 50 out on 100 of compute power: 0.5 is not near a whole number.
        {"half a device", {20.0f}, {{0, 1, 1}, {40, 1, 1}}, 40, 0, 50.0f, 50.0f, 0.5f},
    };
    for (const DevReqCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case restarts the clock at 0 because its step times count from there.
        m_clock.setSteadyMs(0);
        auto graph = makeGraph();
        for (float ms : c.inferTimes)
            graph->addInferTime(ms);
        for (const Step& s : c.steps) {
            m_clock.setSteadyMs(s.t);
            for (int i = 0; i < s.in; ++i)
                graph->updateFpsIn();
            for (int i = 0; i < s.out; ++i)
                graph->updateFpsOut();
        }
        m_clock.setSteadyMs(c.queryAt);
        // The inputs are asserted first, so that a wrong requirement is not blamed on a mis-set
        // scenario.
        ASSERT_EQ(graph->getWaitTaskNum(), c.wait);
        ASSERT_FLOAT_EQ(graph->getFpsIn(), c.fpsIn);
        ASSERT_FLOAT_EQ(graph->getFpsOut(), c.fpsOut);
        EXPECT_FLOAT_EQ(graph->getDevReqNum(), c.expected);
    }
}

// The graph_mapper switch lets the requirement's working through to the log.
TEST_F(VexaGraphTest, DeviceRequirementLineShowsItsWorking)
{
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.appendConfigFile(
        dir.write("on.config",
                  R"({"debug_settings": {"debug_process": {"graph_mapper": "on"}}})"),
        true));
    // The working is logged at PROC level, so the mask must include PROC as well as the
    // graph_mapper switch being on.
    Log::setLevelMask(kDefaultLogMask | PROC);
    VexaGraph graph(1, 7, bytes(8), 8, "net", config, m_clock);

    // No samples yet: the plain answer, and nothing logged.
    EXPECT_EQ(test::captureStdout([&] { graph.getDevReqNum(); }), "");

    graph.addInferTime(20.0f);
    m_clock.setSteadyMs(0);
    graph.updateFpsIn();
    graph.updateFpsOut();
    m_clock.setSteadyMs(20);
    graph.updateFpsIn();
    graph.updateFpsOut();
    // One frame in and one out at 0 and at 20 ms give 100 each way on 100 of compute power. That
    // is exactly 1.0, so the 1.5 factor applies.
    const std::string kept = test::captureStdout([&] { graph.getDevReqNum(); });
    EXPECT_NE(kept.find("[VexaGraph] [graph:net] 100.00 / 100.00 * (1.0 + 0 / 100.00) * 1.50 = "
                        "1.50 [fpsIn: 100.00, fpsOut: 100.00, waitTasks: 0, computePower: "
                        "100.00, factor: 1.50, devReqNum: 1.50]\n"),
              std::string::npos)
        << kept;

    graph.updateFpsIn();
    graph.updateFpsIn();
    // At 60 s the earlier frames have left the rate window, and only the two unmatched frames-in
    // remain as backlog: 2 / 100 = 0.02, with factor 1.
    m_clock.setSteadyMs(60000);
    const std::string backlog = test::captureStdout([&] { graph.getDevReqNum(); });
    EXPECT_NE(backlog.find("[graph:net] 2 / 100.00 * 1.00 = 0.02 [fpsIn: 0.00, fpsOut: 0.00, "
                           "waitTasks: 2, computePower: 100.00, factor: 1.00, devReqNum: 0.02]"),
              std::string::npos)
        << backlog;
    Log::setLevelMask(kDefaultLogMask);

    // Without the switch the same call is silent.
    VexaGraph quiet(2, 7, bytes(8), 8, "net", m_config, m_clock);
    quiet.addInferTime(20.0f);
    Log::setLevelMask(kDefaultLogMask | PROC);
    EXPECT_EQ(test::captureStdout([&] { quiet.getDevReqNum(); }), "");
    Log::setLevelMask(kDefaultLogMask);
}

TEST_F(VexaGraphTest, RateWindowComesFromTheConfiguration)
{
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.appendConfigFile(
        dir.write("fps.config", R"({"debug_settings": {"info_printer": {"fps_buffer": 1000}}})"),
        true));
    // fps_buffer sets the rate window to 1000 ms. Two frames 500 ms apart read as 2 × 1000 / 500 =
    // 4; at 1000 ms the frame from time 0 has aged out and the rate reads 0.
    VexaGraph graph(1, 7, bytes(8), 8, "net", config, m_clock);
    m_clock.setSteadyMs(0);
    graph.updateFpsIn();
    m_clock.setSteadyMs(500);
    graph.updateFpsIn();
    EXPECT_FLOAT_EQ(graph.getFpsIn(), 4.0f);
    m_clock.setSteadyMs(1000);
    EXPECT_EQ(graph.getFpsIn(), 0.0f);
}

class FakeClients : public ClientLookup {
public:
    // Returns null for any id it never added, which is how the graph meets an unknown client.
    VexaClient* getClient(uint64_t clientId) override
    {
        const auto it = m_clients.find(clientId);
        return it != m_clients.end() ? it->second.get() : nullptr;
    }
    void add(uint64_t id, const std::string& name)
    {
        m_clients[id] = std::make_unique<VexaClient>(id, name, 1, 0, -1, m_config);
    }

private:
    TestConfig m_config;
    std::map<uint64_t, std::unique_ptr<VexaClient>> m_clients;
};

TEST_F(VexaGraphTest, ClientNamesInIdOrderSkippingUnknownClients)
{
    FakeClients clients;
    clients.add(7, "seven");
    clients.add(2, "two");
    auto graph = makeGraph(); // created by client 7
    graph->addClient(2, "alias");
    graph->addClient(5, "gone");
    // Names come from the lookup, not from addClient's second argument, and are in id order, 2
    // before 7. Client 5 is unknown to the lookup and is left out.
    EXPECT_EQ(graph->getClientNames(clients), (std::vector<std::string>{"two", "seven"}));

    // removeClient reports whether the id was in the graph, whether or not the lookup knows it.
    EXPECT_TRUE(graph->removeClient(5));
    EXPECT_FALSE(graph->removeClient(5));
    EXPECT_TRUE(graph->removeClient(2));
    EXPECT_TRUE(graph->removeClient(7));
    EXPECT_FALSE(graph->hasClients());
}

TEST_F(VexaGraphTest, DeviceTagsPerClient)
{
    auto graph = makeGraph();
    // An empty tag is refused and records nothing for the client.
    EXPECT_FALSE(graph->addClientDeviceTag(7, ""));
    EXPECT_FALSE(graph->hasClientDeviceTags(7));
    EXPECT_FALSE(graph->hasDeviceTagClients());

    EXPECT_TRUE(graph->addClientDeviceTag(7, "cam"));
    // Adding a tag the client already holds still succeeds.
    EXPECT_TRUE(graph->addClientDeviceTag(7, "cam"));
    EXPECT_TRUE(graph->addClientDeviceTag(7, "lidar"));
    graph->addClient(8, "net");
    EXPECT_TRUE(graph->addClientDeviceTag(8, "radar"));
    EXPECT_EQ(graph->getDeviceTags(), (std::set<std::string>{"cam", "lidar", "radar"}));
    EXPECT_EQ(graph->getClientDeviceTags(7), (std::set<std::string>{"cam", "lidar"}));
    EXPECT_TRUE(graph->getClientDeviceTags(9).empty());
    EXPECT_FALSE(graph->isDeviceTagFree("cam"));
    EXPECT_TRUE(graph->isDeviceTagFree("sonar"));

    // Removing a tag the client does not hold, or an empty tag, changes nothing.
    graph->removeClientDeviceTag(7, "radar");
    graph->removeClientDeviceTag(7, "");
    EXPECT_EQ(graph->getClientDeviceTags(7).size(), 2u);

    // The client's last tag takes its rights with it.
    graph->removeClientDeviceTag(8, "radar");
    EXPECT_FALSE(graph->hasClientDeviceTags(8));
    // Client 8 left the graph together with its last tag, so removing it again finds nothing.
    EXPECT_FALSE(graph->removeClient(8));
    EXPECT_TRUE(graph->isDeviceTagFree("radar"));
}

TEST_F(VexaGraphTest, RemovingATagOfAClientWithoutTagsLeavesAnEmptyEntry)
{
    auto graph = makeGraph();
    // Client 7 holds no tags, yet the removal leaves an empty entry for it. hasClientDeviceTags
    // and hasDeviceTagClients report that entry as present while the tag union stays empty.
    graph->removeClientDeviceTag(7, "cam");
    EXPECT_TRUE(graph->hasClientDeviceTags(7));
    EXPECT_TRUE(graph->hasDeviceTagClients());
    EXPECT_TRUE(graph->getDeviceTags().empty());
    EXPECT_TRUE(graph->hasClients());
}

TEST_F(VexaGraphTest, DeviceSetsCountDistinctNames)
{
    auto graph = makeGraph();
    graph->addCachedDevice("1.3-");
    graph->addCachedDevice("1.3-");
    graph->addCachedDevice("1.4-");
    graph->addActiveDevice("1.3-");
    graph->removeCachedDevice("9.9-");
    // Both device collections are sets of names: the duplicate 1.3- counts once, and removing the
    // unknown 9.9- does nothing.
    EXPECT_EQ(graph->getCachedDeviceNum(), 2);
    EXPECT_EQ(graph->getActiveDeviceNum(), 1);
    graph->removeActiveDevice("1.3-");
    graph->removeCachedDevice("1.3-");
    EXPECT_EQ(graph->getCachedDeviceNum(), 1);
    EXPECT_EQ(graph->getActiveDeviceNum(), 0);
}

} // namespace
} // namespace vexa
