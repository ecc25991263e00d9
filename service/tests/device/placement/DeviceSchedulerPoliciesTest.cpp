#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/placement/DeviceSchedulerByPass.h"
#include "service/src/device/placement/DeviceSchedulerSGAD.h"
#include "service/src/device/placement/DeviceSchedulerStream.h"
#include "service/src/device/placement/DeviceSchedulerTag.h"
#include "service/tests/support/DevSchedTestSupport.h"
#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <string>
#include <vector>

namespace vexa {
namespace {

using test::BatchGate;
using test::DeviceConfig;
using test::FakeGraphManager;
using test::Gated;
using test::Workers;
using test::captureStdout;
using test::makeSortedGraphs;
using test::waitUntil;

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }

    // Makes a graph whose tag, stream id or SGAD flag the graph manager would have set.
    std::vector<std::unique_ptr<VexaGraph>> graphs(int count) { return makeSortedGraphs(count); }

    static bool holds(WorkThread* worker, VexaGraph* graph) { return worker->getLoadedGraphs().count(graph) != 0; }
    static bool loaded(const Workers& workers, size_t i, VexaGraph* graph)
    {
        const std::vector<VexaGraph*> cached = workers.cache(i).getCached();
        return holds(workers.at(i), graph) && std::find(cached.begin(), cached.end(), graph) != cached.end();
    }
    static int allocs(const Workers& workers, size_t i, VexaGraph* graph)
    {
        const std::vector<std::string> events = workers.cache(i).eventList();
        return static_cast<int>(std::count(events.begin(), events.end(), "alloc " + graph->getName()));
    }
    // The answer the graph manager got for a graph; 1 when none came.
    int answerOf(VexaGraph* graph)
    {
        for (const auto& answer : m_graphManager.loads()) {
            if (answer.first == graph)
                return answer.second;
        }
        return 1;
    }
    // Adds the worker and loads the graph on it, and waits until it is there.
    template <typename Policy>
    void placeOn(Policy& scheduler, FakeGraphManager& graphManager, const Workers& workers, size_t i,
                 VexaGraph* graph, LoadGraphParams params = {})
    {
        scheduler.enqueueAddWorker(workers.at(i));
        const size_t answers = graphManager.loads().size();
        scheduler.enqueueLoadGraph(graph, std::move(params));
        ASSERT_TRUE(graphManager.waitLoads(answers + 1));
        ASSERT_TRUE(waitUntil([&] { return loaded(workers, i, graph); }));
    }

    // Unplugs worker 0, gives the graph up while it has no worker, then plugs in
    // worker 1 and makes one more pass (an unload of the sentinel): the graph given up
    // must not be loaded again. What the unload logged is returned.
    template <typename Policy>
    std::string giveUpWhileUnplugged(Policy& scheduler, Workers& workers, VexaGraph* graph,
                                     const LoadGraphParams& unloadParams, VexaGraph* sentinel,
                                     const LoadGraphParams& sentinelParams = {})
    {
        scheduler.enqueueRemoveWorker(workers.at(0));
        EXPECT_TRUE(waitUntil([&] { return workers.services().creator.removed().size() == 1; }));
        const size_t unloads = m_graphManager.unloads().size();
        const std::string out = captureStdout([&] {
            scheduler.enqueueUnloadGraph(graph, unloadParams);
            EXPECT_TRUE(m_graphManager.waitUnloads(unloads + 1));
        });
        scheduler.enqueueAddWorker(workers.at(1));
        scheduler.enqueueUnloadGraph(sentinel, sentinelParams);
        EXPECT_TRUE(m_graphManager.waitUnloads(unloads + 2));
        EXPECT_EQ(allocs(workers, 1, graph), 0);
        return out;
    }

    // The graph is placed on worker 0 of two; worker 0 is unplugged while worker 1, on which
    // the graph fails to load once, is idle. Once work of the graph is announced, the
    // graph is loaded on worker 1 without another load request.
    template <typename Policy>
    void reloadedOnceItsWorkIsAnnounced(Policy& scheduler, Workers& workers, VexaGraph* graph)
    {
        workers.cache(1).allocResults[graph->getName()] = {-4};
        placeOn(scheduler, m_graphManager, workers, 0, graph);
        scheduler.enqueueAddWorker(workers.at(1));
        scheduler.enqueueRemoveWorker(workers.at(0));
        ASSERT_TRUE(waitUntil([&] { return allocs(workers, 1, graph) == 1 && !holds(workers.at(1), graph); }));

        scheduler.enqueueWorkWaiting(graph);
        EXPECT_TRUE(waitUntil([&] { return loaded(workers, 1, graph); }));
        EXPECT_EQ(m_graphManager.loads().size(), 1u);
    }

    // Loads the batch in one pass of a freshly gated scheduler whose first pass took
    // the workers.
    template <typename Policy>
    void startWith(Policy& scheduler, BatchGate& gate, const Workers& workers)
    {
        gate.firstPass([&] { scheduler.enqueueAddWorker(workers.at(0)); });
        for (size_t i = 1; i < workers.size(); ++i)
            scheduler.enqueueAddWorker(workers.at(i));
    }

    DeviceConfig m_config;
    FakeGraphManager m_graphManager;
};

// --- tag ---------------------------------------------------------------------------

TEST_F(PolicyTest, TagTakesItsHeadcountOfIdleWorkers)
{
    auto g = graphs(3);
    g[0]->setGraphTag("t");
    g[1]->setGraphTag("t");
    g[2]->setGraphTag("unknown");
    Workers workers(3);
    DeviceSchedulerTag scheduler("DS.Tag", m_graphManager, m_config);
    scheduler.setGraphTagMap({{"t", 2}});
    for (size_t i = 0; i < workers.size(); ++i)
        scheduler.enqueueAddWorker(workers.at(i));
    scheduler.enqueueLoadGraph(g[0].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(answerOf(g[0].get()), VEXA_OK);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()) && loaded(workers, 1, g[0].get()); }));
    EXPECT_FALSE(holds(workers.at(2), g[0].get()));
    EXPECT_EQ(workers.at(0)->getGraphTag(), "t");
    EXPECT_EQ(workers.at(1)->getGraphTag(), "t");
    EXPECT_EQ(workers.at(2)->getGraphTag(), "");

    const std::string out = captureStdout([&] {
        scheduler.enqueueLoadGraph(g[1].get(), {});
        scheduler.enqueueLoadGraph(g[2].get(), {});
        ASSERT_TRUE(m_graphManager.waitLoads(3));
    });
    EXPECT_NE(out.find("Error: no headcount for graph tag 't'"), std::string::npos);
    EXPECT_NE(out.find("Error: invalid graph tag 'unknown'"), std::string::npos);
    EXPECT_EQ(answerOf(g[1].get()), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
    EXPECT_EQ(answerOf(g[2].get()), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
    EXPECT_TRUE(workers.cache(2).eventList().empty());
}

// A load that fails for want of memory is tried on the other workers the tag allows
// before it is answered with the memory error.
TEST_F(PolicyTest, TagTriesTheOtherWorkersBeforeAnsweringTheMemoryError)
{
    struct Case {
        const char* what;
        std::vector<int> results; // of the first allocation on each worker
        int answer;
        int holder;
    };
    const Case cases[] = {
        {"the second worker has room", {-3, 0, 0}, VEXA_OK, 1},
        {"only the last one has room", {-3, -3, 0}, VEXA_OK, 2},
        {"none has room", {-3, -3, -3}, VEXA_ERROR_OUT_OF_MEMORY, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = graphs(1);
        g[0]->setGraphTag("t");
        Workers workers(3);
        for (size_t i = 0; i < workers.size(); ++i)
            workers.cache(i).allocResults[g[0]->getName()] = {c.results[i]};
        FakeGraphManager graphManager;
        DeviceSchedulerTag scheduler("DS.Tag", graphManager, m_config);
        scheduler.setGraphTagMap({{"t", 1}});
        for (size_t i = 0; i < workers.size(); ++i)
            scheduler.enqueueAddWorker(workers.at(i));
        scheduler.enqueueLoadGraph(g[0].get(), {});
        ASSERT_TRUE(graphManager.waitLoads(1));
        EXPECT_EQ(graphManager.loads(), (std::vector<std::pair<VexaGraph*, int>>{{g[0].get(), c.answer}}));
        for (size_t i = 0; i < workers.size(); ++i) {
            const bool tried = c.holder < 0 || static_cast<int>(i) <= c.holder;
            EXPECT_EQ(allocs(workers, i, g[0].get()), tried ? 1 : 0) << i;
            EXPECT_EQ(holds(workers.at(i), g[0].get()), static_cast<int>(i) == c.holder) << i;
        }
    }
}

TEST_F(PolicyTest, TagTopsUpLeftoverHeadcountOnNewWorkers)
{
    auto g = graphs(1);
    g[0]->setGraphTag("t");
    Workers workers(2);
    DeviceSchedulerTag scheduler("DS.Tag", m_graphManager, m_config);
    scheduler.setGraphTagMap({{"t", 2}});
    placeOn(scheduler, m_graphManager, workers, 0, g[0].get());

    scheduler.enqueueAddWorker(workers.at(1));
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 1, g[0].get()); }));
    // A top-up is no load request: no second answer.
    EXPECT_EQ(m_graphManager.loads().size(), 1u);
}

TEST_F(PolicyTest, TagGivesTheLastIdleWorkerToTheFirstGraph)
{
    auto g = graphs(2);
    g[0]->setGraphTag("a");
    g[1]->setGraphTag("b");
    Workers workers(1);
    BatchGate gate;
    Gated<DeviceSchedulerTag> scheduler(m_graphManager, m_config, gate);
    scheduler.setGraphTagMap({{"a", 1}, {"b", 1}});
    startWith(scheduler, gate, workers);
    scheduler.enqueueLoadGraph(g[1].get(), {});
    scheduler.enqueueLoadGraph(g[0].get(), {});
    gate.open();
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    EXPECT_EQ(answerOf(g[0].get()), VEXA_OK);
    EXPECT_EQ(answerOf(g[1].get()), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
}

// Losing a worker gives its headcount back, and the same pass tops the graph up on an
// idle worker.
TEST_F(PolicyTest, TagReplacesAnUnpluggedWorker)
{
    auto g = graphs(1);
    g[0]->setGraphTag("t");
    Workers workers(2);
    DeviceSchedulerTag scheduler("DS.Tag", m_graphManager, m_config);
    scheduler.setGraphTagMap({{"t", 1}});
    placeOn(scheduler, m_graphManager, workers, 0, g[0].get());
    scheduler.enqueueAddWorker(workers.at(1));
    scheduler.enqueueRemoveWorker(workers.at(0));
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 1, g[0].get()); }));
    EXPECT_TRUE(waitUntil([&] { return workers.services().creator.removed().size() == 1; }));
    EXPECT_FALSE(holds(workers.at(0), g[0].get()));
}

// Unloading frees both workers and their headcount at once: a new graph of the tag in
// the same pass takes both.
TEST_F(PolicyTest, TagUnloadFreesWorkersForTheSamePass)
{
    auto g = graphs(2);
    g[0]->setGraphTag("t");
    g[1]->setGraphTag("t");
    Workers workers(2);
    DeviceSchedulerTag scheduler("DS.Tag", m_graphManager, m_config);
    scheduler.setGraphTagMap({{"t", 2}});
    scheduler.enqueueAddWorker(workers.at(0));
    scheduler.enqueueAddWorker(workers.at(1));
    scheduler.enqueueLoadGraph(g[0].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()) && loaded(workers, 1, g[0].get()); }));

    // Together or one after the other, the new graph ends on both freed workers.
    scheduler.enqueueUnloadGraph(g[0].get(), {});
    scheduler.enqueueLoadGraph(g[1].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    ASSERT_TRUE(m_graphManager.waitUnloads(1));
    EXPECT_EQ(answerOf(g[1].get()), VEXA_OK);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[1].get()) && loaded(workers, 1, g[1].get()); }));
    EXPECT_FALSE(holds(workers.at(0), g[0].get()));
    EXPECT_EQ(workers.at(0)->getGraphTag(), "t");
}

// A graph that failed everywhere gives its workers and headcount back; a graph whose
// workers were all unplugged and that is then unloaded is never topped up again.
TEST_F(PolicyTest, TagForgetsGraphsThatAreGone)
{
    auto g = graphs(2);
    g[0]->setGraphTag("t");
    g[1]->setGraphTag("t");
    Workers workers(2, [&](int, test::DeviceCache& cache) { cache.allocResults[g[0]->getName()] = {-4}; });
    DeviceSchedulerTag scheduler("DS.Tag", m_graphManager, m_config);
    scheduler.setGraphTagMap({{"t", 1}});
    scheduler.enqueueAddWorker(workers.at(0));
    scheduler.enqueueLoadGraph(g[0].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(answerOf(g[0].get()), -4);

    // The headcount came back: the next graph of the tag gets the worker.
    scheduler.enqueueLoadGraph(g[1].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    EXPECT_EQ(answerOf(g[1].get()), VEXA_OK);
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, g[1].get()); }));

    giveUpWhileUnplugged(scheduler, workers, g[1].get(), {}, g[0].get());
}

// A top-up after a plug-out that fails leaves the graph on no worker and its headcount
// spent; work of the graph announced later gives the headcount back and the graph a
// worker again.
TEST_F(PolicyTest, TagReloadsAGraphWhoseTopUpFailedOnceItsWorkIsAnnounced)
{
    auto g = graphs(1);
    g[0]->setGraphTag("t");
    Workers workers(2);
    DeviceSchedulerTag scheduler("DS.Tag", m_graphManager, m_config);
    scheduler.setGraphTagMap({{"t", 1}});
    reloadedOnceItsWorkIsAnnounced(scheduler, workers, g[0].get());
}

// --- stream ------------------------------------------------------------------------

TEST_F(PolicyTest, StreamGivesEachGraphOneWorker)
{
    auto g = graphs(3);
    for (int i = 0; i < 3; ++i)
        g[i]->setStreamId("s" + std::to_string(i));
    Workers workers(2);
    BatchGate gate;
    Gated<DeviceSchedulerStream> scheduler(m_graphManager, m_config, gate);
    startWith(scheduler, gate, workers);
    for (int i = 2; i >= 0; --i)
        scheduler.enqueueLoadGraph(g[i].get(), {});
    gate.open();
    ASSERT_TRUE(m_graphManager.waitLoads(3));
    EXPECT_EQ(answerOf(g[0].get()), VEXA_OK);
    EXPECT_EQ(answerOf(g[1].get()), VEXA_OK);
    EXPECT_EQ(answerOf(g[2].get()), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()) && loaded(workers, 1, g[1].get()); }));
    EXPECT_EQ(workers.at(0)->getStreamId(), g[0]->getStreamId());
    EXPECT_EQ(workers.at(1)->getStreamId(), g[1]->getStreamId());
}

// A graph losing its worker is reloaded on an idle one in the same pass, or waits for
// the next added worker; an orphan that is unloaded meanwhile is not reloaded.
TEST_F(PolicyTest, StreamReloadsOrphans)
{
    for (bool idleWaiting : {true, false}) {
        SCOPED_TRACE(idleWaiting);
        auto g = graphs(2);
        FakeGraphManager graphManager;
        Workers workers(3);
        DeviceSchedulerStream scheduler("DS.Stream", graphManager, m_config);
        placeOn(scheduler, graphManager, workers, 0, g[0].get());
        if (idleWaiting)
            scheduler.enqueueAddWorker(workers.at(1));
        scheduler.enqueueRemoveWorker(workers.at(0));
        if (!idleWaiting) {
            ASSERT_TRUE(waitUntil([&] { return workers.services().creator.removed().size() == 1; }));
            scheduler.enqueueAddWorker(workers.at(1));
        }
        EXPECT_TRUE(waitUntil([&] { return loaded(workers, 1, g[0].get()); }));
        EXPECT_EQ(graphManager.loads().size(), 1u);
    }

    auto g = graphs(1);
    Workers workers(2);
    DeviceSchedulerStream scheduler("DS.Stream", m_graphManager, m_config);
    placeOn(scheduler, m_graphManager, workers, 0, g[0].get());
    const std::string out = giveUpWhileUnplugged(scheduler, workers, g[0].get(), {}, g[0].get());
    EXPECT_NE(out.find("Error: cannot find loaded graph " + g[0]->getName()), std::string::npos);
}

// An orphan whose reload failed is not tried again by itself; work of it announced
// later makes it an orphan again, reloaded on the idle worker.
TEST_F(PolicyTest, StreamReloadsAFailedOrphanOnceItsWorkIsAnnounced)
{
    auto g = graphs(1);
    g[0]->setStreamId("s");
    Workers workers(2);
    DeviceSchedulerStream scheduler("DS.Stream", m_graphManager, m_config);
    reloadedOnceItsWorkIsAnnounced(scheduler, workers, g[0].get());
}

TEST_F(PolicyTest, StreamHandsAnUnloadedWorkerToANewGraph)
{
    auto g = graphs(2);
    Workers workers(1);
    DeviceSchedulerStream scheduler("DS.Stream", m_graphManager, m_config);
    placeOn(scheduler, m_graphManager, workers, 0, g[0].get());
    scheduler.enqueueUnloadGraph(g[0].get(), {});
    scheduler.enqueueLoadGraph(g[1].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    EXPECT_EQ(answerOf(g[1].get()), VEXA_OK);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[1].get()) && !holds(workers.at(0), g[0].get()); }));
}

// --- bypass ------------------------------------------------------------------------

TEST_F(PolicyTest, ByPassBindsEachDeviceTagToOneWorker)
{
    auto g = graphs(3);
    Workers workers(2);
    DeviceSchedulerByPass scheduler("DS.ByPass", m_graphManager, m_config);
    scheduler.enqueueAddWorker(workers.at(0));
    scheduler.enqueueAddWorker(workers.at(1));
    scheduler.enqueueLoadGraph(g[0].get(), {{"DeviceTag", "t"}, {"RuntimePriority", "7"}});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()); }));
    EXPECT_EQ(workers.at(0)->getDeviceTag(), "t");
    EXPECT_EQ(workers.at(0)->getRuntimePriority(g[0].get()), 7);

    // Another graph of the tag shares the worker; the same graph again plans nothing.
    scheduler.enqueueLoadGraph(g[1].get(), {{"DeviceTag", "t"}});
    scheduler.enqueueLoadGraph(g[0].get(), {{"DeviceTag", "t"}});
    ASSERT_TRUE(m_graphManager.waitLoads(3));
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[1].get()); }));
    EXPECT_EQ(allocs(workers, 0, g[0].get()), 1);
    EXPECT_TRUE(workers.cache(1).eventList().empty());
    for (const auto& answer : m_graphManager.loads())
        EXPECT_EQ(answer.second, VEXA_OK);

    // A priority update plans nothing and is answered as loaded.
    scheduler.enqueueLoadGraph(g[0].get(),
                               {{"DeviceTag", "t"}, {"UpdateRuntimePriority", "True"}, {"RuntimePriority", "2"}});
    ASSERT_TRUE(m_graphManager.waitLoads(4));
    EXPECT_EQ(m_graphManager.loads()[3].second, VEXA_OK);
    EXPECT_EQ(workers.at(0)->getRuntimePriority(g[0].get()), 2);
    EXPECT_EQ(allocs(workers, 0, g[0].get()), 1);

    const std::string out = captureStdout([&] {
        scheduler.enqueueLoadGraph(g[2].get(), {{"DeviceTag", ""}});
        ASSERT_TRUE(m_graphManager.waitLoads(5));
    });
    EXPECT_NE(out.find("Warn: must specify deviceTag when load graph"), std::string::npos);
    EXPECT_EQ(answerOf(g[2].get()), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
}

// The graphs of an unplugged worker move, with their tag and priorities, to an idle
// worker at once or to the next added one.
TEST_F(PolicyTest, ByPassRelocatesUnpluggedGraphs)
{
    for (bool idleWaiting : {true, false}) {
        SCOPED_TRACE(idleWaiting);
        auto g = graphs(2);
        FakeGraphManager graphManager;
        Workers workers(2);
        DeviceSchedulerByPass scheduler("DS.ByPass", graphManager, m_config);
        scheduler.enqueueAddWorker(workers.at(0));
        scheduler.enqueueLoadGraph(g[0].get(), {{"DeviceTag", "t"}, {"RuntimePriority", "3"}});
        scheduler.enqueueLoadGraph(g[1].get(), {{"DeviceTag", "t"}, {"RuntimePriority", "5"}});
        ASSERT_TRUE(graphManager.waitLoads(2));
        ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()) && loaded(workers, 0, g[1].get()); }));
        if (idleWaiting)
            scheduler.enqueueAddWorker(workers.at(1));
        scheduler.enqueueRemoveWorker(workers.at(0));
        if (!idleWaiting) {
            ASSERT_TRUE(waitUntil([&] { return workers.services().creator.removed().size() == 1; }));
            scheduler.enqueueAddWorker(workers.at(1));
        }
        ASSERT_TRUE(waitUntil([&] { return loaded(workers, 1, g[0].get()) && loaded(workers, 1, g[1].get()); }));
        EXPECT_EQ(workers.at(1)->getDeviceTag(), "t");
        EXPECT_EQ(workers.at(1)->getRuntimePriority(g[0].get()), 3);
        EXPECT_EQ(workers.at(1)->getRuntimePriority(g[1].get()), 5);
    }
}

// Unloading by tag the last graph of a worker frees it, though its own tag stays; a
// graph given up while it waits for relocation is not reloaded.
TEST_F(PolicyTest, ByPassUnloadByTag)
{
    auto g = graphs(2);
    Workers workers(2);
    DeviceSchedulerByPass scheduler("DS.ByPass", m_graphManager, m_config);
    placeOn(scheduler, m_graphManager, workers, 0, g[0].get(), {{"DeviceTag", "t"}});
    scheduler.enqueueUnloadGraph(g[0].get(), {{"DeviceTag", "t"}});
    ASSERT_TRUE(m_graphManager.waitUnloads(1));
    ASSERT_TRUE(waitUntil([&] { return !holds(workers.at(0), g[0].get()); }));
    EXPECT_EQ(workers.at(0)->getDeviceTag(), "t");
    // Unbound: a new tag takes the freed worker.
    scheduler.enqueueLoadGraph(g[1].get(), {{"DeviceTag", "u"}});
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    ASSERT_TRUE(waitUntil([&] { return loaded(workers, 0, g[1].get()); }));
    EXPECT_EQ(workers.at(0)->getDeviceTag(), "u");

    giveUpWhileUnplugged(scheduler, workers, g[1].get(), {{"DeviceTag", "u"}}, g[0].get(), {{"DeviceTag", "none"}});
}

// --- all devices -------------------------------------------------------------------

// Commits a worker to the all-devices scheduler: unloads of a sentinel graph go to
// every committed worker, so the first one the worker's device sees proves it joined.
void commitSgadWorker(DeviceSchedulerSGAD& scheduler, const Workers& workers, size_t i, VexaGraph* sentinel)
{
    scheduler.enqueueAddWorker(workers.at(i));
    ASSERT_TRUE(waitUntil([&] {
        scheduler.enqueueUnloadGraph(sentinel, {});
        const std::vector<std::string> events = workers.cache(i).eventList();
        return std::find(events.begin(), events.end(), "dealloc " + sentinel->getName()) != events.end();
    }));
}

TEST_F(PolicyTest, SgadLoadsEveryGraphOnEveryWorker)
{
    auto g = graphs(3);
    VexaGraph* sentinel = g[2].get();
    Workers workers(3);
    DeviceSchedulerSGAD scheduler("DS.SGAD", m_graphManager, m_config);
    // No committed worker yet: refused.
    scheduler.enqueueLoadGraph(g[1].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(answerOf(g[1].get()), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);

    commitSgadWorker(scheduler, workers, 0, sentinel);
    // A new worker and a new graph: the graph goes to the committed worker and, as one
    // of the scheduler's graphs, to the joining one.
    scheduler.enqueueAddWorker(workers.at(1));
    scheduler.enqueueLoadGraph(g[0].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    EXPECT_EQ(answerOf(g[0].get()), VEXA_OK);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()) && loaded(workers, 1, g[0].get()); }));
    EXPECT_TRUE(g[0]->isSGAD());

    scheduler.enqueueAddWorker(workers.at(2));
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 2, g[0].get()); }));
    EXPECT_EQ(allocs(workers, 2, g[1].get()), 0);

    scheduler.enqueueUnloadGraph(g[0].get(), {});
    EXPECT_TRUE(waitUntil([&] {
        return !holds(workers.at(0), g[0].get()) && !holds(workers.at(1), g[0].get()) &&
               !holds(workers.at(2), g[0].get());
    }));
    EXPECT_FALSE(g[0]->isSGAD());
}

// A graph that failed on every worker is answered with the failure and never loaded
// on a worker that joins later.
TEST_F(PolicyTest, SgadForgetsAGraphThatFailedEverywhere)
{
    auto g = graphs(2);
    VexaGraph* sentinel = g[1].get();
    Workers workers(2, [&](int, test::DeviceCache& cache) { cache.allocResults[g[0]->getName()] = {-8}; });
    DeviceSchedulerSGAD scheduler("DS.SGAD", m_graphManager, m_config);
    commitSgadWorker(scheduler, workers, 0, sentinel);
    scheduler.enqueueLoadGraph(g[0].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(answerOf(g[0].get()), -8);

    commitSgadWorker(scheduler, workers, 1, sentinel);
    EXPECT_EQ(allocs(workers, 1, g[0].get()), 0);
}

// Holds its first pass until released, so that requests sent meanwhile arrive in one
// batch together.
class HeldSGAD : public DeviceSchedulerSGAD {
public:
    using DeviceSchedulerSGAD::DeviceSchedulerSGAD;
    ~HeldSGAD() override
    {
        release();
        stopThread();
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, test::kWaitLimit, [this] { return m_passes > 0; });
    }

protected:
    bool mapResource() override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_passes;
            m_changed.notify_all();
            m_changed.wait_for(lock, test::kWaitLimit, [this] { return !m_held; });
        }
        return DeviceSchedulerSGAD::mapResource();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = true;
    int m_passes = 0;
};

// A graph that comes in the same pass as the scheduler's first workers is placed on
// them, not refused for want of a committed worker.
TEST_F(PolicyTest, SgadPlacesAGraphThatArrivesWithItsFirstWorkers)
{
    auto g = graphs(2);
    Workers workers(2);
    HeldSGAD scheduler("DS.SGAD", m_graphManager, m_config);
    scheduler.enqueueUnloadGraph(g[1].get(), {});
    ASSERT_TRUE(scheduler.waitHeld());
    scheduler.enqueueAddWorker(workers.at(0));
    scheduler.enqueueAddWorker(workers.at(1));
    scheduler.enqueueLoadGraph(g[0].get(), {});
    scheduler.release();
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(answerOf(g[0].get()), VEXA_OK);
    EXPECT_TRUE(waitUntil([&] { return loaded(workers, 0, g[0].get()) && loaded(workers, 1, g[0].get()); }));
    EXPECT_TRUE(g[0]->isSGAD());
}

} // namespace
} // namespace vexa
