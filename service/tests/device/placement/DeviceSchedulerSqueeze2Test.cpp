#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/placement/DeviceSchedulerSqueeze2.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/tests/support/DevSchedTestSupport.h"
#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using test::DeviceCache;
using test::DeviceConfig;
using test::FakeGraphManager;
using test::Workers;
using test::captureStdout;
using test::makeSortedGraphs;
using test::waitUntil;

constexpr int kIntervalMs = 20;

class TestSqueeze : public DeviceSchedulerSqueeze2 {
public:
    using DeviceSchedulerSqueeze2::DeviceSchedulerSqueeze2;
    // The thread stops before this class's part goes: a pass still running would
    // otherwise call through the object while its type changes under it.
    ~TestSqueeze() override { stopThread(); }
    using DeviceSchedulerSqueeze2::adjustMapResult;
    using DeviceSchedulerSqueeze2::cleanupOperations;
    using DeviceSchedulerSqueeze2::commitChangeOperation;
    using DeviceSchedulerSqueeze2::mapResource;
    using DeviceSchedulerSqueeze2::m_pendingLoads;
    using DeviceSchedulerSqueeze2::m_pendingUnloads;
    // Read between passes only.
    const GraphMapper& mapper() const { return *m_graphMapper; }

    // Sets up a pass by hand, for a scheduler whose thread never started.
    void addedWorker(WorkThread* worker) { m_addedWorkers.insert(worker); }
    void removedWorker(WorkThread* worker) { m_removedWorkers.insert(worker); }
    size_t plugouts() const
    {
        size_t n = 0;
        for (const auto& operation : m_operations)
            n += dynamic_cast<PlugoutWorkerOperation*>(operation.get()) != nullptr ? 1 : 0;
        return n;
    }
};

class Squeeze2Test : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }
    void TearDown() override { Log::setLevelMask(kDefaultLogMask); }

    std::unique_ptr<TestSqueeze> makeScheduler(const ServiceConfigParser& config)
    {
        auto scheduler = std::make_unique<TestSqueeze>("DS.Squeeze2", m_graphManager, config);
        scheduler->setScheduleInterval(kIntervalMs);
        return scheduler;
    }

    static void addAll(DeviceSchedulerBase& scheduler, const Workers& workers)
    {
        for (size_t i = 0; i < workers.size(); ++i)
            scheduler.enqueueAddWorker(workers.at(i));
    }

    static bool holds(WorkThread* worker, VexaGraph* graph) { return worker->getLoadedGraphs().count(graph) != 0; }
    // Held by a slave worker and allocated on the device: the load is done.
    static bool loaded(const Workers& workers, size_t i, VexaGraph* graph)
    {
        const std::vector<VexaGraph*> cached = workers.cache(i).getCached();
        return holds(workers.at(i), graph) && std::find(cached.begin(), cached.end(), graph) != cached.end();
    }

    static int count(const std::vector<std::string>& events, const std::string& event)
    {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }

    static int workersMemoryMb() { return VexaDeviceBase::kDefaultMemorySizeMb; }

    // One worker: first is loaded, then second, with a task waiting, takes its place.
    void newcomerTakesTheWorker(DeviceSchedulerBase& scheduler, const Workers& workers, VexaGraph* first,
                                VexaGraph* second)
    {
        addAll(scheduler, workers);
        scheduler.enqueueLoadGraph(first, {});
        ASSERT_TRUE(m_graphManager.waitLoads(1));
        ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, first); }));
        second->updateFpsIn();
        scheduler.enqueueLoadGraph(second, {});
        ASSERT_TRUE(m_graphManager.waitLoads(2));
        ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, second) && !holds(workers.at(0), first); }));
    }

    DeviceConfig m_config;
    FakeGraphManager m_graphManager;
};

// One new graph and three idle devices, one graph a device: the graph stretches over
// all three, one load each, and its one load request gets one answer.
TEST_F(Squeeze2Test, NewGraphSpreadsOverIdleDevices)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(3);
    auto scheduler = makeScheduler(m_config);
    addAll(*scheduler, workers);
    scheduler->enqueueLoadGraph(graph, {});

    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(m_graphManager.loads()[0], std::make_pair(graph, static_cast<int>(VEXA_OK)));
    ASSERT_TRUE(waitUntil([&] {
        return loaded(workers, 0, graph) && loaded(workers, 1, graph) && loaded(workers, 2, graph);
    }));
    for (size_t i = 0; i < workers.size(); ++i)
        EXPECT_EQ(workers.cache(i).eventList(), (std::vector<std::string>{"alloc " + graph->getName()})) << i;
    EXPECT_FALSE(graph->isPending());
    EXPECT_EQ(m_graphManager.loads().size(), 1u);
}

// A device that failed its load gets it planned again by a later pass; the graph,
// held by the others, was answered as loaded. Once every device holds its set,
// passes plan nothing.
TEST_F(Squeeze2Test, FailedLoadIsPlannedAgainThenNothingChanges)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(2);
    workers.cache(1).allocResults[graph->getName()] = {-5};
    auto scheduler = makeScheduler(m_config);
    addAll(*scheduler, workers);
    scheduler->enqueueLoadGraph(graph, {});

    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(m_graphManager.loads()[0].second, VEXA_OK);
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, graph) && loaded(workers, 1, graph); }));
    EXPECT_EQ(count(workers.cache(1).eventList(), "alloc " + graph->getName()), 2);

    const auto before0 = workers.cache(0).eventList();
    const auto before1 = workers.cache(1).eventList();
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 5));
    EXPECT_EQ(workers.cache(0).eventList(), before0);
    EXPECT_EQ(workers.cache(1).eventList(), before1);
    EXPECT_EQ(m_graphManager.loads().size(), 1u);
}

// Under the squeeze policy a graph whose only device load failed stays pending for
// another try; the second failure is answered with the device's code.
TEST_F(Squeeze2Test, FailedLoadIsRetriedOnceThenAnswered)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(1);
    workers.cache(0).allocResults[graph->getName()] = {-5, -6};
    auto scheduler = makeScheduler(m_config);
    addAll(*scheduler, workers);
    std::string out = captureStdout([&] {
        scheduler->enqueueLoadGraph(graph, {});
        ASSERT_TRUE(m_graphManager.waitLoads(1));
    });
    EXPECT_EQ(m_graphManager.loads()[0].second, -6);
    EXPECT_EQ(count(workers.cache(0).eventList(), "alloc " + graph->getName()), 2);
    EXPECT_EQ(test::countOccurrences(out, "failed to loadGraph("), 1u);
}

// A long-lived graph keeps the retry for every load request: neither the failures of
// an earlier request nor devices that refused it for want of memory use it up.
TEST_F(Squeeze2Test, EveryLoadRequestKeepsItsRetry)
{
    struct Case {
        const char* name;
        size_t workers;
        std::vector<int> allocResults; // per device, in order
        int firstAnswer;
    };
    const Case cases[] = {
        {"two failures of the first request", 1, {-5, -6, -7}, -6},
        {"memory refused on every device", 2, {VEXA_ERROR_OUT_OF_MEMORY, -5}, VEXA_ERROR_OUT_OF_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGraphManager graphManager;
        auto graphs = makeSortedGraphs(1);
        VexaGraph* graph = graphs[0].get();
        Workers workers(c.workers);
        for (size_t i = 0; i < c.workers; ++i)
            workers.cache(i).allocResults[graph->getName()] = c.allocResults;
        auto scheduler = std::make_unique<TestSqueeze>("DS.Squeeze2", graphManager, m_config);
        scheduler->setScheduleInterval(kIntervalMs);
        addAll(*scheduler, workers);
        captureStdout([&] {
            scheduler->enqueueLoadGraph(graph, {});
            ASSERT_TRUE(graphManager.waitLoads(1));
            EXPECT_EQ(graphManager.loads()[0].second, c.firstAnswer);
            // The same graph asked for again fails once more, then loads on the retry.
            scheduler->enqueueLoadGraph(graph, {});
            ASSERT_TRUE(graphManager.waitLoads(2));
            EXPECT_EQ(graphManager.loads()[1].second, VEXA_OK);
        });
        EXPECT_TRUE(loaded(workers, 0, graph));
    }
}

// A device without memory for the graph is not asked again while another holds it:
// the graph is answered as loaded and later passes leave that device alone.
TEST_F(Squeeze2Test, ADeviceWithoutMemoryForTheGraphIsNotAskedAgain)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(2);
    workers.cache(0).allocResults[graph->getName()] = {-3, -3, -3, -3};
    auto scheduler = makeScheduler(m_config);
    addAll(*scheduler, workers);
    scheduler->enqueueLoadGraph(graph, {});

    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(m_graphManager.loads()[0].second, VEXA_OK);
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 1, graph); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 10));
    EXPECT_EQ(count(workers.cache(0).eventList(), "alloc " + graph->getName()), 1);
    EXPECT_TRUE(loaded(workers, 1, graph));
    EXPECT_EQ(m_graphManager.loads().size(), 1u);
}

// Too big for the devices' memory before any load: answered with the memory error in
// the first pass, never offered to a device and never retried.
TEST_F(Squeeze2Test, AGraphLargerThanTheDevicesIsAnsweredWithTheMemoryError)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    graph->setMemoryRequirement(workersMemoryMb() + 1);
    Workers workers(2);
    auto scheduler = makeScheduler(m_config);
    addAll(*scheduler, workers);
    const std::string out = captureStdout([&] {
        scheduler->enqueueLoadGraph(graph, {});
        ASSERT_TRUE(m_graphManager.waitLoads(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 5));
    });
    EXPECT_EQ(m_graphManager.loads(), (std::vector<std::pair<VexaGraph*, int>>{{graph, VEXA_ERROR_OUT_OF_MEMORY}}));
    EXPECT_EQ(test::countOccurrences(out, "is larger than device memory"), 1u) << out;
    EXPECT_EQ(out.find("cannot find item"), std::string::npos) << out;
    EXPECT_TRUE(workers.cache(0).eventList().empty());
    EXPECT_TRUE(workers.cache(1).eventList().empty());
}

// An unload and then a load of one graph in one batch leave it where it is, in that
// pass, without the mapper losing track of it.
TEST_F(Squeeze2Test, UnloadThenLoadInOneBatchKeepsTheGraphInThatPass)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(1);
    auto scheduler = makeScheduler(m_config);
    scheduler->addedWorker(workers.at(0));
    scheduler->m_pendingLoads.emplace(graph, LoadGraphParams());
    ASSERT_TRUE(scheduler->mapResource());
    scheduler->commitChangeOperation();
    ASSERT_TRUE(loaded(workers, 0, graph));

    scheduler->m_pendingUnloads.emplace(graph, LoadGraphParams());
    scheduler->m_pendingLoads.emplace(graph, LoadGraphParams());
    const std::string out = captureStdout([&] {
        ASSERT_TRUE(scheduler->mapResource());
        scheduler->commitChangeOperation();
    });
    EXPECT_EQ(out.find("cannot find item"), std::string::npos) << out;
    EXPECT_TRUE(loaded(workers, 0, graph));
    EXPECT_EQ(workers.cache(0).eventList(), (std::vector<std::string>{"alloc " + graph->getName()}));
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    EXPECT_EQ(m_graphManager.loads()[1].second, VEXA_OK);
    EXPECT_TRUE(scheduler->m_pendingLoads.empty());
}

// A graph being destroyed leaves the cache of every device that keeps it, even where
// no slave worker holds it any more.
TEST_F(Squeeze2Test, UnloadClearsTheDeviceCache)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(1, [&](int, DeviceCache& cache) { cache.cached = {graph}; });
    auto scheduler = makeScheduler(m_config);
    addAll(*scheduler, workers);
    scheduler->enqueueUnloadGraph(graph, {});

    ASSERT_TRUE(m_graphManager.waitUnloads(1));
    EXPECT_EQ(workers.cache(0).eventList(), (std::vector<std::string>{"dealloc " + graph->getName()}));
    EXPECT_TRUE(workers.cache(0).getCached().empty());
    EXPECT_TRUE(m_graphManager.loads().empty());
}

// A new graph takes the place of one without work when the device is full; the one
// switched out keeps its device cache and is marked pending, and comes back once it
// has waiting tasks again and has stayed out long enough.
TEST_F(Squeeze2Test, SwitchedOutGraphComesBackWithTasks)
{
    auto graphs = makeSortedGraphs(2);
    VexaGraph* first = graphs[0].get();
    VexaGraph* second = graphs[1].get();
    Workers workers(1);
    auto scheduler = makeScheduler(m_config);
    // Waiting tasks keep the newcomer running, however many passes go by before the
    // test looks.
    newcomerTakesTheWorker(*scheduler, workers, first, second);
    EXPECT_EQ(m_graphManager.loads()[1], std::make_pair(second, static_cast<int>(VEXA_OK)));
    EXPECT_TRUE(first->isPending());
    EXPECT_FALSE(second->isPending());
    EXPECT_EQ(count(workers.cache(0).eventList(), "dealloc " + first->getName() + " cached"), 1);

    for (int i = 0; i < 3; ++i)
        first->updateFpsIn();
    // Still cached on the device: only the second allocation tells the load is done.
    ASSERT_TRUE(waitUntil([&] {
        return count(workers.cache(0).eventList(), "alloc " + first->getName()) == 2 &&
               loaded(workers, 0, first) && !first->isPending();
    }));
    EXPECT_EQ(m_graphManager.loads().size(), 2u);
}

// Work announced for a graph on no device: while the device's graph has waiting work
// too, no pass is made for it (the switch-out cycles count on at the interval only);
// once that graph has none, a pass at once gives the device to the announced graph,
// long before the interval.
TEST_F(Squeeze2Test, AnnouncedWorkTakesADeviceWhoseGraphHasNoneAtOnce)
{
    auto graphs = makeSortedGraphs(2);
    VexaGraph* first = graphs[0].get();
    VexaGraph* second = graphs[1].get();
    Workers workers(1);
    auto scheduler = makeScheduler(m_config);
    scheduler->setScheduleInterval(600000);
    newcomerTakesTheWorker(*scheduler, workers, first, second);
    ASSERT_TRUE(first->isPending());

    first->updateFpsIn();
    const int cycles = scheduler->mapper().findGraphItem(first)->outCycleNum;
    scheduler->enqueueWorkWaiting(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 5));
    EXPECT_EQ(scheduler->mapper().findGraphItem(first)->outCycleNum, cycles);
    EXPECT_TRUE(holds(workers.at(0), second));

    second->updateFpsOut();
    scheduler->enqueueWorkWaiting(first);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, first) && !holds(workers.at(0), second); }));
    EXPECT_FALSE(first->isPending());
}

// An unplugged worker is emptied and handed back to the device manager creator; one
// that never reached the scheduler's mapper gets nothing.
TEST_F(Squeeze2Test, RemovedWorkerIsEmptiedAndHandedBack)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(3);
    auto scheduler = makeScheduler(m_config);
    scheduler->enqueueAddWorker(workers.at(0));
    scheduler->enqueueAddWorker(workers.at(1));
    scheduler->enqueueLoadGraph(graph, {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, graph) && loaded(workers, 1, graph); }));

    scheduler->enqueueRemoveWorker(workers.at(2));
    scheduler->enqueueRemoveWorker(workers.at(1));
    ASSERT_TRUE(waitUntil([&] { return !workers.services().creator.removed().empty(); }));
    EXPECT_EQ(workers.services().creator.removed(), (std::vector<WorkThread*>{workers.at(1)}));
    EXPECT_FALSE(holds(workers.at(1), graph));
    EXPECT_TRUE(holds(workers.at(0), graph));
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 3));
    EXPECT_EQ(workers.services().creator.removed().size(), 1u);
}

// A pass that is not committed puts back only what it took out: a removed worker
// that never reached the mapper gets no plug-out from a later pass either.
TEST_F(Squeeze2Test, DeferredPassPlansTheSamePlugoutsAgain)
{
    Workers workers(2);
    TestSqueeze scheduler("DS.Squeeze2", m_graphManager, m_config);
    scheduler.addedWorker(workers.at(0));
    ASSERT_TRUE(scheduler.mapResource());
    scheduler.removedWorker(workers.at(0));
    scheduler.removedWorker(workers.at(1)); // never added
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(scheduler.mapResource());
        EXPECT_EQ(scheduler.plugouts(), 1u);
        scheduler.cleanupOperations();
    }
}

// Target sets move between work threads so that each keeps what its device caches:
// the rarest cached graph is served first, devices caching nothing still to place last.
TEST_F(Squeeze2Test, ExchangeKeepsCachedGraphsInPlace)
{
    DeviceConfig debugConfig(R"({"log_level": {"log_debug": "on"}})");
    Log::setLevelMask(kDefaultLogMask | DEBUG);
    auto graphs = makeSortedGraphs(3);
    VexaGraph* g0 = graphs[0].get();
    VexaGraph* g1 = graphs[1].get();
    VexaGraph* g2 = graphs[2].get();
    struct Case {
        const char* what;
        std::vector<std::vector<VexaGraph*>> cached;
        GraphMapper::MapResult::mapped_type in[3];
        GraphMapper::MapResult::mapped_type out[3];
        bool exchanged;
    };
    const Case cases[] = {
        {"two devices swap their sets", {{g0}, {g1}, {}}, {{g1}, {g0}, {}}, {{g0}, {g1}, {}}, true},
        {"already in place", {{g0}, {g1}, {}}, {{g0}, {g1}, {}}, {{g0}, {g1}, {}}, false},
        {"a device caching nothing takes what is left",
         {{}, {g1}, {g0}},
         {{g0}, {g2}, {g1}},
         {{g2}, {g1}, {g0}},
         true},
        {"the rarest cached graph first",
         {{g0, g1}, {g0}, {}},
         {{g0}, {g1}, {g2}},
         {{g1}, {g0}, {g2}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workers workers(3, [&](int, DeviceCache&) {});
        for (size_t i = 0; i < 3; ++i)
            workers.cache(i).setCached(c.cached[i]);
        TestSqueeze scheduler("DS.Squeeze2", m_graphManager, debugConfig);
        GraphMapper::MapResult map;
        for (size_t i = 0; i < 3; ++i)
            map[workers.at(i)] = c.in[i];
        const std::string out = captureStdout([&] { scheduler.adjustMapResult(map); });
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(map[workers.at(i)], c.out[i]) << i;
        EXPECT_EQ(out.find("GraphExchangeStatus:") != std::string::npos, c.exchanged) << out;
        if (c.what == cases[0].what) {
            const std::string line = "(" + workers.at(0)->getName() + "): [ " + g1->getName() + " ] -> [ " +
                                     g0->getName() + " ] { " + g0->getName() + " }";
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
    }
}

TEST_F(Squeeze2Test, SettersReachTheMapperOnlyInRange)
{
    TestSqueeze scheduler("DS.Squeeze2", m_graphManager, m_config);
    scheduler.setMaxGraphPerDevice(0);
    scheduler.setMaxTaskNumberSwitchOut(0);
    scheduler.setMaxCycleSwitchOut(-1);
    const std::string quiet = captureStdout([&] { scheduler.setMaxGraphPerDevice(2); });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(scheduler.getScheduleInterval(), DeviceSchedulerActive::kDefaultScheduleIntervalMs);
}

} // namespace
} // namespace vexa
