#include "service/src/device/placement/GraphMapper.h"

#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test::TempDir;

class TestConfig : public ServiceConfigParser {};

// The mapper never looks behind its graphs and workers: plain addresses in a known
// order stand for them, so set order (and with it every tie) is under the test's
// control.
VexaGraph* graphAt(uintptr_t n) { return reinterpret_cast<VexaGraph*>(0x100000 + n * 0x100); }
WorkThread* workerAt(uintptr_t n) { return reinterpret_cast<WorkThread*>(0x200000 + n * 0x100); }

constexpr int kDeviceMb = 512;

class GraphMapperTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }
    void TearDown() override { Log::setLevelMask(kDefaultLogMask); }

    void addDevices(GraphMapper& mapper, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(mapper.addDevice(workerAt(i), kDeviceMb, "Wt" + std::to_string(i)));
    }

    // Brings the smoothed requirement to the value: a measurement repeated while tasks
    // wait converges on it by a third of the distance per update.
    void settle(GraphMapper& mapper, VexaGraph* graph, float devReq, int taskNum = 1)
    {
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(mapper.updateGraph(graph, devReq, 10, taskNum));
    }

    // Admits the graphs (one task waiting each) and settles each on its requirement.
    void addSettled(GraphMapper& mapper, std::initializer_list<std::pair<uintptr_t, float>> graphs)
    {
        for (const auto& g : graphs)
            ASSERT_TRUE(mapper.addGraph(graphAt(g.first), 10, 1, "g" + std::to_string(g.first)));
        for (const auto& g : graphs)
            settle(mapper, graphAt(g.first), g.second);
    }

    static std::set<VexaGraph*> graphs(std::initializer_list<uintptr_t> ids)
    {
        std::set<VexaGraph*> s;
        for (uintptr_t id : ids)
            s.insert(graphAt(id));
        return s;
    }

    static std::vector<VexaGraph*> slots(const DeviceItem* device)
    {
        std::vector<VexaGraph*> v;
        for (const auto& slot : device->graphIDs)
            v.push_back(slot.second->graph);
        return v;
    }

    TestConfig m_config;
};

TEST_F(GraphMapperTest, DeviceAddAndRemoveKeepOneItemPerWorker)
{
    GraphMapper mapper(m_config);
    bool first = false;
    bool second = false;
    const std::string out = test::captureStdout([&] {
        first = mapper.addDevice(workerAt(1), kDeviceMb, "WtA");
        second = mapper.addDevice(workerAt(1), kDeviceMb, "WtB");
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_NE(out.find("Error in addDevice(WtB): found item(WtA) with same devicePtr("), std::string::npos);
    ASSERT_NE(mapper.findDeviceItem(workerAt(1)), nullptr);
    EXPECT_EQ(mapper.findDeviceItem(workerAt(1))->workerName, "WtA");

    EXPECT_FALSE(mapper.addDevice(nullptr, kDeviceMb, "WtN"));
    const std::string unknown = test::captureStdout([&] { EXPECT_FALSE(mapper.removeDevice(workerAt(9))); });
    EXPECT_NE(unknown.find("Error in removeDevice(): cannot find item with devicePtr("), std::string::npos);
    EXPECT_NE(mapper.findDeviceItem(workerAt(1)), nullptr);

    EXPECT_TRUE(mapper.removeDevice(workerAt(1)));
    EXPECT_EQ(mapper.findDeviceItem(workerAt(1)), nullptr);
    EXPECT_TRUE(mapper.isDeviceChanged());
}

TEST_F(GraphMapperTest, GraphAdmissionAgainstDeviceMemory)
{
    struct Case {
        bool withDevice;
        uint32_t memory;
        bool accepted;
        uint32_t memReq;
    };
    const Case cases[] = {
        {true, 410, true, 512},  // 410 x 1.25 = 512.5, truncated to the device's 512
        {false, 410, true, 512}, // no device yet: the 512 MB default
        {true, 420, false, 0},   // 525 does not fit
        {false, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        GraphMapper mapper(m_config);
        if (c.withDevice)
            addDevices(mapper, 1);
        std::string out = test::captureStdout([&] { EXPECT_EQ(mapper.addGraph(graphAt(1), c.memory, 0, "g"), c.accepted); });
        const GraphItem* item = mapper.findGraphItem(graphAt(1));
        if (!c.accepted) {
            EXPECT_EQ(item, nullptr);
            EXPECT_NE(out.find("Error in addGraph(g): graph memory require(525 MB) is larger than device memory(512 MB)"),
                      std::string::npos);
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->memReq, c.memReq);
        EXPECT_EQ(item->status, GRAPH_ITEM_RUN);
        EXPECT_TRUE(item->isNewGraph);
    }
}

TEST_F(GraphMapperTest, NewGraphStartsAtOneSlotOfADevice)
{
    GraphMapper mapper(m_config);
    mapper.setMaxGraphPerDevice(2);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 3, "g"));
    const GraphItem* item = mapper.findGraphItem(graphAt(1));
    EXPECT_FLOAT_EQ(item->devReq, 0.5f);
    EXPECT_EQ(item->taskNum, 3);
    EXPECT_TRUE(mapper.isGraphChanged());

    // A duplicate is reported and changes nothing.
    const std::string out = test::captureStdout([&] { EXPECT_TRUE(mapper.addGraph(graphAt(1), 10, 9, "h")); });
    EXPECT_NE(out.find("Error in addGraph(h): found item(g) with same graphPtr("), std::string::npos);
    EXPECT_EQ(mapper.findGraphItem(graphAt(1))->taskNum, 3);

    // Out-of-range parameters leave the value as it is.
    mapper.setMaxGraphPerDevice(0);
    mapper.setMaxGraphPerDevice(-1);
    EXPECT_EQ(mapper.getMaxGraphPerDevice(), 2);
}

TEST_F(GraphMapperTest, UpdateSmoothsTheRequirementAndFlagsSignificantChanges)
{
    struct Case {
        const char* what;
        int maxPerDevice;
        float settleTo; // < 0: the admission value
        int taskBefore;
        float devReqIn;
        int taskNum;
        float expected;
        bool changed;
        int16_t status;
        bool busy = false;
    };
    const Case cases[] = {
        {"idle measurement of 1.0 over 0.5: small change", 2, -1.0f, 0, 1.0f, 0, 0.95f, false, GRAPH_ITEM_RUN},
        {"busy jump from 1.0 to 3.0", 1, 1.0f, 4, 3.0f, 4, 2.0f + 1.0f / 3.0f, true, GRAPH_ITEM_RUN},
        {"backlog grows by more than 5", 1, 1.0f, 1, 1.0f, 7, 1.0f, true, GRAPH_ITEM_RUN},
        {"backlog grows by 5", 1, 1.0f, 1, 1.0f, 6, 1.0f, false, GRAPH_ITEM_RUN},
        {"idle and near zero leaves RUN", 1, 0.005f, 0, 0.0f, 0, 0.0005f, false, GRAPH_ITEM_SWITCHED_OUT},
        {"negative measurement counts as 0", 1, 0.005f, 0, -1.0f, 0, 0.0005f, false, GRAPH_ITEM_SWITCHED_OUT},
        {"near zero with waiting tasks stays RUN", 1, 0.005f, 1, 0.0f, 1, 0.005f / 3.0f, false, GRAPH_ITEM_RUN},
        {"near zero, queue empty, tasks running or arriving stays RUN", 1, 0.005f, 0, 0.0f, 0, 0.0005f, false,
         GRAPH_ITEM_RUN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphMapper mapper(m_config);
        mapper.setMaxGraphPerDevice(c.maxPerDevice);
        addDevices(mapper, 1);
        ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, c.taskBefore, "g"));
        if (c.settleTo >= 0.0f) {
            settle(mapper, graphAt(1), c.settleTo, c.taskBefore);
            ASSERT_NEAR(mapper.findGraphItem(graphAt(1))->devReq, c.settleTo, c.settleTo * 1e-5f);
        }
        ASSERT_TRUE(mapper.mapGraph()); // clears the change flags
        ASSERT_FALSE(mapper.isGraphChanged());

        std::string out = test::captureStdout(
            [&] { EXPECT_TRUE(mapper.updateGraph(graphAt(1), c.devReqIn, 10, c.taskNum, c.busy)); });
        const GraphItem* item = mapper.findGraphItem(graphAt(1));
        EXPECT_NEAR(item->devReq, c.expected, 1e-4f);
        EXPECT_EQ(mapper.isGraphChanged(), c.changed);
        EXPECT_EQ(item->status, c.status);
        EXPECT_FALSE(item->isNewGraph);
        EXPECT_EQ(out.find("Error in updateGraph: devReq = ") != std::string::npos, c.devReqIn < 0.0f);
    }
}

TEST_F(GraphMapperTest, UpdateRefusesUnknownGraphsAndOversizedMemory)
{
    GraphMapper mapper(m_config);
    addDevices(mapper, 1);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 0, "g"));
    std::string out = test::captureStdout([&] {
        EXPECT_FALSE(mapper.updateGraph(graphAt(2), 1.0f, 10, 0));
        EXPECT_FALSE(mapper.updateGraph(graphAt(1), 1.0f, 513, 0));
        EXPECT_FALSE(mapper.updateGraph(nullptr, 1.0f, 10, 0));
    });
    EXPECT_NE(out.find("Error in updateGraph(): cannot find item with graphPtr("), std::string::npos);
    EXPECT_NE(out.find("Error in updateGraph(): graph memory require(513 MB) is larger than device memory(512 MB)"),
              std::string::npos);
    EXPECT_NE(out.find("Error in updateGraph(): graph = nullptr"), std::string::npos);
    const GraphItem* item = mapper.findGraphItem(graphAt(1));
    EXPECT_FLOAT_EQ(item->devReq, 1.0f);
    EXPECT_TRUE(item->isNewGraph);
    EXPECT_EQ(item->memReq, 12u); // 10 x 1.25 from the admission, untouched

    // A measured update takes the memory as given.
    EXPECT_TRUE(mapper.updateGraph(graphAt(1), 1.0f, 100, 0));
    EXPECT_EQ(mapper.findGraphItem(graphAt(1))->memReq, 100u);
}

TEST_F(GraphMapperTest, RemovingTheLastGraphRestartsTheIds)
{
    GraphMapper mapper(m_config);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 0, "a"));
    ASSERT_TRUE(mapper.addGraph(graphAt(2), 10, 0, "b"));
    const uint32_t second = mapper.findGraphItem(graphAt(2))->id;
    EXPECT_EQ(second, mapper.findGraphItem(graphAt(1))->id + 1);
    EXPECT_TRUE(mapper.removeGraph(graphAt(1)));
    EXPECT_TRUE(mapper.removeGraph(graphAt(2)));
    ASSERT_TRUE(mapper.addGraph(graphAt(3), 10, 0, "c"));
    EXPECT_EQ(mapper.findGraphItem(graphAt(3))->id, 0u);

    const std::string out = test::captureStdout([&] { EXPECT_FALSE(mapper.removeGraph(graphAt(4))); });
    EXPECT_NE(out.find("Error in removeGraph(): cannot find item with graphPtr("), std::string::npos);
}

// The worked example: three devices, two graphs a device, requirements 1.6, 0.7, 0.3.
TEST_F(GraphMapperTest, PlacesWholeDevicesThenPairsFractions)
{
    GraphMapper mapper(m_config);
    mapper.setMaxGraphPerDevice(2);
    addDevices(mapper, 3);
    VexaGraph* a = graphAt(1);
    VexaGraph* b = graphAt(2);
    VexaGraph* c = graphAt(3);
    addSettled(mapper, {{1, 1.6f}, {2, 0.7f}, {3, 0.3f}});

    ASSERT_TRUE(mapper.mapGraph());
    const GraphMapper::MapResult& result = mapper.getMapResult();
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.at(workerAt(0)), graphs({1}));
    EXPECT_EQ(result.at(workerAt(1)), graphs({2, 3}));
    EXPECT_EQ(result.at(workerAt(2)), graphs({1}));

    // The pair has the more demanding graph first.
    EXPECT_EQ(slots(mapper.findDeviceItem(workerAt(1))), (std::vector<VexaGraph*>{b, c}));
    EXPECT_NEAR(mapper.findDeviceItem(workerAt(0))->util, 0.8f, 1e-4f);
    EXPECT_NEAR(mapper.findDeviceItem(workerAt(1))->util, 1.0f, 1e-4f);
    EXPECT_NEAR(mapper.findDeviceItem(workerAt(2))->util, 0.8f, 1e-4f);
    EXPECT_EQ(mapper.findDeviceItem(workerAt(1))->mem, 20u);

    const GraphItem* itemA = mapper.findGraphItem(a);
    EXPECT_EQ(itemA->dedicatedDevNum, 2u);
    EXPECT_EQ(itemA->sharedDevNum, 0u);
    EXPECT_NEAR(itemA->devReqScaled, 1.6f / (2.6f / 3.0f), 1e-4f);
    EXPECT_EQ(mapper.findGraphItem(b)->sharedDevNum, 1u);
    EXPECT_EQ(mapper.findGraphItem(c)->sharedDevNum, 1u);
    EXPECT_FALSE(mapper.isGraphChanged());
    EXPECT_FALSE(mapper.isDeviceChanged());
    for (const auto& entry : mapper.getSwitchedOutGraphs())
        EXPECT_FALSE(entry.second);
}

// Too many graphs for the slots: the least demanding ones go; graphs never measured
// go last, the one with the fewest waiting tasks first.
TEST_F(GraphMapperTest, SwitchesOutTheLeastDemandingGraph)
{
    struct Case {
        const char* what;
        bool measured;
        float devReq[3];
        int taskNum[3];
        int switchedOut;
    };
    const Case cases[] = {
        {"measured: smallest requirement", true, {0.9f, 0.4f, 0.7f}, {1, 1, 1}, 1},
        {"equal requirements: first in order", true, {0.5f, 0.5f, 0.5f}, {1, 1, 1}, 0},
        {"all new: fewest waiting tasks", false, {0, 0, 0}, {5, 9, 2}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphMapper mapper(m_config);
        addDevices(mapper, 2);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(mapper.addGraph(graphAt(i), 10, c.taskNum[i], "g" + std::to_string(i)));
        if (c.measured) {
            for (int i = 0; i < 3; ++i)
                settle(mapper, graphAt(i), c.devReq[i], c.taskNum[i]);
        }
        ASSERT_TRUE(mapper.mapGraph());
        const auto out = mapper.getSwitchedOutGraphs();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(out.at(graphAt(i)), i == c.switchedOut) << i;
        std::set<VexaGraph*> placed;
        for (const auto& entry : mapper.getMapResult()) {
            EXPECT_EQ(entry.second.size(), 1u);
            placed.insert(entry.second.begin(), entry.second.end());
        }
        EXPECT_EQ(placed.size(), 2u);
        EXPECT_EQ(placed.count(graphAt(c.switchedOut)), 0u);
        EXPECT_EQ(mapper.getPendingGraphCount(), 1u);
    }
}

// A fraction left over after every device took a share: with two graphs a device it
// joins a device placed alone; with one a device it is switched out, unless there is
// a slot for every graph: then each keeps a device and the big graph takes fewer.
TEST_F(GraphMapperTest, LeftOverFractionIsSharedOrSwitchedOut)
{
    struct Case {
        const char* what;
        int maxPerDevice;
        bool fourthGraph; // a fourth graph (0.1) leaves no slot for every graph
        std::vector<std::set<VexaGraph*>> mapping;
        std::set<VexaGraph*> out;
    };
    const Case cases[] = {
        {"two a device", 2, false, {graphs({1}), graphs({1}), graphs({2, 3})}, {}},
        {"one a device, a slot for each", 1, false, {graphs({1}), graphs({2}), graphs({3})}, {}},
        {"one a device, too many graphs", 1, true, {graphs({1}), graphs({1}), graphs({3})}, graphs({2, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphMapper mapper(m_config);
        mapper.setMaxGraphPerDevice(c.maxPerDevice);
        addDevices(mapper, 3);
        if (c.fourthGraph)
            addSettled(mapper, {{1, 2.0f}, {2, 0.5f}, {3, 0.5f}, {4, 0.1f}});
        else
            addSettled(mapper, {{1, 2.0f}, {2, 0.5f}, {3, 0.5f}});
        ASSERT_TRUE(mapper.mapGraph());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(mapper.getMapResult().at(workerAt(i)), c.mapping[i]) << i;
        for (const auto& entry : mapper.getSwitchedOutGraphs())
            EXPECT_EQ(entry.second, c.out.count(entry.first) != 0);
    }
}

// Three devices, three graphs placed one a device, a fourth graph on none. Once that
// graph has work, a device whose graph has none is given to it in the next mapping,
// though nothing else changed; while every placed graph works, the switch-out cycles
// decide as before.
TEST_F(GraphMapperTest, WorkOnNoDeviceTakesADeviceWhoseGraphHasNone)
{
    struct Case {
        const char* what;
        std::set<VexaGraph*> placedWithWork;
        bool served;
        VexaGraph* leaves;
    };
    const Case cases[] = {
        {"no placed graph works: the least demanding leaves", {}, true, graphAt(3)},
        {"one placed graph idle: it leaves", graphs({2, 3}), true, graphAt(1)},
        {"every placed graph works: no device for it", graphs({1, 2, 3}), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphMapper mapper(m_config);
        addDevices(mapper, 3);
        addSettled(mapper, {{1, 0.6f}, {2, 0.5f}, {3, 0.4f}, {4, 0.1f}});
        ASSERT_TRUE(mapper.mapGraph());
        ASSERT_TRUE(mapper.getSwitchedOutGraphs().at(graphAt(4)));
        ASSERT_TRUE(mapper.mapGraph()); // nothing changed: the mapping stays
        const uint32_t total = mapper.getTotalDeviceCount();

        std::set<VexaGraph*> withWork = c.placedWithWork;
        withWork.insert(graphAt(4));
        for (uintptr_t g = 1; g <= 4; ++g)
            ASSERT_TRUE(mapper.setGraphWork(graphAt(g), withWork.count(graphAt(g)) != 0));
        EXPECT_EQ(mapper.servesWaitingWork(withWork), c.served);
        ASSERT_TRUE(mapper.mapGraph());

        const auto out = mapper.getSwitchedOutGraphs();
        EXPECT_EQ(out.at(graphAt(4)), !c.served);
        EXPECT_EQ(mapper.getTotalDeviceCount() > total, c.served);
        for (uintptr_t g = 1; g <= 3; ++g)
            EXPECT_EQ(out.at(graphAt(g)), graphAt(g) == c.leaves) << g;
    }
}

// The first mapping after three creates on three devices: the newest graph counts as
// one device, the older ones have no work and their requirements faded. Each keeps a
// device; none is unloaded for the newest, which would not use more.
TEST_F(GraphMapperTest, WithASlotForEveryGraphEachKeepsADevice)
{
    GraphMapper mapper(m_config);
    addDevices(mapper, 3);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 0, "a"));
    ASSERT_TRUE(mapper.addGraph(graphAt(2), 10, 0, "b"));
    ASSERT_TRUE(mapper.mapGraph());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mapper.updateGraph(graphAt(1), 0.0f, 10, 0));
        ASSERT_TRUE(mapper.updateGraph(graphAt(2), 0.0f, 10, 0));
    }
    ASSERT_EQ(mapper.findGraphItem(graphAt(1))->status, GRAPH_ITEM_SWITCHED_OUT);
    ASSERT_TRUE(mapper.addGraph(graphAt(3), 10, 0, "c"));
    ASSERT_TRUE(mapper.mapGraph());

    std::set<VexaGraph*> placed;
    for (const auto& entry : mapper.getMapResult()) {
        EXPECT_EQ(entry.second.size(), 1u);
        placed.insert(entry.second.begin(), entry.second.end());
    }
    EXPECT_EQ(placed, graphs({1, 2, 3}));
    for (const auto& entry : mapper.getSwitchedOutGraphs())
        EXPECT_FALSE(entry.second);

    // Without a slot for every graph, a graph without work on no device takes none
    // from another graph without work: not now, nor when the switch-out cycles force
    // a mapping.
    ASSERT_TRUE(mapper.addGraph(graphAt(4), 10, 0, "d"));
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_TRUE(mapper.getSwitchedOutGraphs().at(graphAt(1)));
    for (uintptr_t g = 2; g <= 4; ++g)
        ASSERT_TRUE(mapper.setGraphWork(graphAt(g), false));
    EXPECT_FALSE(mapper.servesWaitingWork({}));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(mapper.mapGraph());
    EXPECT_TRUE(mapper.getSwitchedOutGraphs().at(graphAt(1)));
}

// Low load spreads: a lone graph stretches over every idle device, and a pair is split
// when a device is free.
TEST_F(GraphMapperTest, SpreadsOverIdleDevices)
{
    GraphMapper mapper(m_config);
    addDevices(mapper, 3);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 0, "g"));
    ASSERT_TRUE(mapper.mapGraph());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mapper.getMapResult().at(workerAt(i)), graphs({1}));
    EXPECT_EQ(mapper.findGraphItem(graphAt(1))->dedicatedDevNum, 3u);

    GraphMapper pairs(m_config);
    pairs.setMaxGraphPerDevice(2);
    addDevices(pairs, 2);
    addSettled(pairs, {{1, 0.2f}, {2, 0.2f}});
    ASSERT_TRUE(pairs.mapGraph());
    EXPECT_EQ(pairs.getMapResult().at(workerAt(0)), graphs({1}));
    EXPECT_EQ(pairs.getMapResult().at(workerAt(1)), graphs({2}));
}

TEST_F(GraphMapperTest, NothingChangedKeepsTheMapping)
{
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.appendConfigFile(
        dir.write("on.config", R"({"debug_settings": {"debug_process": {"graph_mapper": "on"}}})"), true));
    Log::setLevelMask(kDefaultLogMask | PROC);

    GraphMapper mapper(config);
    addDevices(mapper, 2);

    // Devices without graphs: every worker maps to nothing, and the flags stay set.
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ(mapper.getMapResult().size(), 2u);
    EXPECT_TRUE(mapper.getMapResult().at(workerAt(0)).empty());
    EXPECT_TRUE(mapper.isDeviceChanged());

    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 1, "a"));
    ASSERT_TRUE(mapper.mapGraph());
    const GraphMapper::MapResult before = mapper.getMapResult();
    const uint32_t total = mapper.getTotalDeviceCount();
    const std::string out = test::captureStdout([&] { ASSERT_TRUE(mapper.mapGraph()); });
    EXPECT_NE(out.find("Not need map graph due to no changed"), std::string::npos);
    EXPECT_EQ(test::countOccurrences(out, "\n"), 1u);
    EXPECT_EQ(mapper.getMapResult(), before);
    EXPECT_EQ(mapper.getTotalDeviceCount(), total);
}

// A graph switched out for the configured number of calls forces a new mapping even
// when nothing changed.
TEST_F(GraphMapperTest, LongSwitchedOutGraphForcesAMapping)
{
    GraphMapper mapper(m_config);
    addDevices(mapper, 1);
    addSettled(mapper, {{1, 0.9f}, {2, 0.3f}});
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_TRUE(mapper.getSwitchedOutGraphs().at(graphAt(2)));

    uint32_t total = mapper.getTotalDeviceCount();
    ASSERT_TRUE(mapper.mapGraph()); // cycle 1
    ASSERT_TRUE(mapper.mapGraph()); // cycle 2
    EXPECT_EQ(mapper.getTotalDeviceCount(), total);
    ASSERT_TRUE(mapper.mapGraph()); // cycle 3 reaches the limit
    EXPECT_GT(mapper.getTotalDeviceCount(), total);

    // Starving now (switched out long enough with tasks): it stays in and the other
    // graph goes, whatever their requirements.
    EXPECT_FALSE(mapper.getSwitchedOutGraphs().at(graphAt(2)));
    EXPECT_TRUE(mapper.getSwitchedOutGraphs().at(graphAt(1)));
    EXPECT_EQ(mapper.findGraphItem(graphAt(2))->outCycleNum, 0);
}

TEST_F(GraphMapperTest, MaxCycleZeroForcesAMappingEveryCall)
{
    GraphMapper mapper(m_config);
    mapper.setMaxCycleSwitchOut(0);
    addDevices(mapper, 1);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 1, "a"));
    ASSERT_TRUE(mapper.addGraph(graphAt(2), 10, 1, "b"));
    ASSERT_TRUE(mapper.mapGraph());
    const uint32_t total = mapper.getTotalDeviceCount();
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ(mapper.getTotalDeviceCount(), total + 1);
}

// A device whose graphs come back in the other slot order keeps its first graph
// first and counts as stable.
TEST_F(GraphMapperTest, SwappedPairMatchesItsDevice)
{
    GraphMapper mapper(m_config);
    mapper.setMaxGraphPerDevice(2);
    addDevices(mapper, 1);
    VexaGraph* x = graphAt(1);
    VexaGraph* y = graphAt(2);
    addSettled(mapper, {{1, 0.3f}, {2, 0.6f}});
    ASSERT_TRUE(mapper.mapGraph());
    // The first mapping puts the more demanding graph first; the work copy has the
    // smaller one first.
    EXPECT_EQ(slots(mapper.findDeviceItem(workerAt(0))), (std::vector<VexaGraph*>{y, x}));
    EXPECT_EQ(mapper.getStableDeviceCount(), 0u);

    settle(mapper, x, 0.3f, 8); // the backlog grows: a new mapping, same order
    ASSERT_TRUE(mapper.isGraphChanged());
    ASSERT_TRUE(mapper.mapGraph());
    EXPECT_EQ(slots(mapper.findDeviceItem(workerAt(0))), (std::vector<VexaGraph*>{y, x}));
    EXPECT_EQ(mapper.getStableDeviceCount(), 1u);
}

TEST_F(GraphMapperTest, RemovingOneGraphOfAPairLeavesTheOtherFirst)
{
    GraphMapper mapper(m_config);
    mapper.setMaxGraphPerDevice(2);
    addDevices(mapper, 1);
    addSettled(mapper, {{1, 0.3f}, {2, 0.6f}});
    ASSERT_TRUE(mapper.mapGraph());
    ASSERT_EQ(slots(mapper.findDeviceItem(workerAt(0))), (std::vector<VexaGraph*>{graphAt(2), graphAt(1)}));

    ASSERT_TRUE(mapper.removeGraph(graphAt(2)));
    const DeviceItem* device = mapper.findDeviceItem(workerAt(0));
    EXPECT_EQ(slots(device), (std::vector<VexaGraph*>{graphAt(1)}));
    EXPECT_EQ(device->devStatus, DEVICE_ITEM_RUN);
    EXPECT_EQ(device->mem, 10u);

    ASSERT_TRUE(mapper.removeGraph(graphAt(1)));
    EXPECT_EQ(device->graphCount(), 0u);
    EXPECT_EQ(device->devStatus, DEVICE_ITEM_FREE);
    EXPECT_FLOAT_EQ(device->util, 0.0f);
}

// Requirements that all decayed to nothing must not turn the compress ratio into a
// division by zero: the scaled values stay numbers and no device is handed out twice.
TEST_F(GraphMapperTest, ZeroRequirementsKeepTheScalingFinite)
{
    GraphMapper mapper(m_config);
    addDevices(mapper, 2);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 1, "a"));
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(mapper.updateGraph(graphAt(1), 0.0f, 10, 1));
    ASSERT_EQ(mapper.findGraphItem(graphAt(1))->devReq, 0.0f);
    ASSERT_EQ(mapper.findGraphItem(graphAt(1))->status, GRAPH_ITEM_RUN);
    ASSERT_TRUE(mapper.mapGraph());
    const GraphItem* item = mapper.findGraphItem(graphAt(1));
    EXPECT_FLOAT_EQ(item->devReqScaled, 0.0f);
    EXPECT_EQ(item->dedicatedDevNum, 0u);
    EXPECT_EQ(mapper.getMapResult().size(), 2u);
}

TEST_F(GraphMapperTest, DumpsShowTheItems)
{
    GraphItem graph(3, "net", graphAt(1));
    graph.devReq = 1.5f;
    graph.devReqScaled = 0.75f;
    graph.memReq = 12;
    graph.taskNum = 4;
    graph.status = GRAPH_ITEM_RUN;
    graph.dedicatedDevNum = 1;
    const std::string g = graph.dump();
    EXPECT_EQ(g.substr(0, 20), "GraphItem(3 ) - grap");
    EXPECT_NE(g.find(" graphName=net devReq=1.50 devReqScaled=0.75 memReq=12  taskNum=4  outCycleNum=0  "
                     "dedicatedDevNum=1 sharedDevNum=0 slaveGroup=1 status=2 isMasterGraph=0  isNewGraph=0  "),
              std::string::npos)
        << g;

    DeviceItem device(6, "Wt1", workerAt(1), 512);
    device.devStatus = DEVICE_ITEM_RUN;
    device.mem = 12;
    device.util = 0.5f;
    device.graphIDs[0] = &graph;
    const std::string d = device.dump();
    EXPECT_EQ(d.substr(0, 22), "DeviceItem(3 ) - worke");
    EXPECT_NE(d.find(" workerName=Wt1 mem=12  devStatus=2 graphNum=1 util=0.50 graphID=[3 ] "), std::string::npos)
        << d;
}

TEST_F(GraphMapperTest, PrintMappingOnlyWithTheSwitch)
{
    GraphMapper quiet(m_config);
    addDevices(quiet, 1);
    EXPECT_EQ(test::captureStdout([&] { quiet.printMapping(); }), "");

    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.appendConfigFile(
        dir.write("on.config", R"({"debug_settings": {"debug_process": {"graph_mapper": "on"}}})"), true));
    GraphMapper mapper(config);
    addDevices(mapper, 1);
    ASSERT_TRUE(mapper.addGraph(graphAt(1), 10, 1, "a"));
    const std::string out = test::captureStdout([&] { mapper.printMapping(); });
    const std::string dashes(42, '-');
    EXPECT_EQ(out.substr(0, 61), dashes + "\nm_deviceSet:\nDevic");
    EXPECT_NE(out.find("\n\nm_graphSet:\nGraphItem("), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 43), dashes + "\n");
}

} // namespace
} // namespace vexa
