#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/placement/DeviceSchedulerActive.h"
#include "service/src/device/placement/DeviceSchedulerFactory.h"
#include "service/src/device/placement/DeviceSchedulerLazy.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/StatusChangeOperation.h"
#include "service/tests/support/DevSchedTestSupport.h"
#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test::BatchGate;
using test::DeviceConfig;
using test::FakeGraphManager;
using test::Workers;
using test::captureStdout;
using test::makeSortedGraphs;

// What a pass of the test policy saw.
struct PassView {
    std::multiset<VexaGraph*> loads;
    std::multiset<VexaGraph*> unloads;
    std::set<WorkThread*> workers;
    std::set<WorkThread*> idle;
};

// A policy that loads every pending graph on the first worker it can use and records
// what each pass saw. Each step can be held up or extended by the test.
template <typename Variant>
class TestPolicy : public Variant {
public:
    TestPolicy(GraphManagerPort& graphManager, const ServiceConfigParser& config, bool retry = false)
        : Variant("DS.Test", graphManager, config)
    {
        this->m_retryLoad = retry;
    }
    ~TestPolicy() override { this->stopThread(); }

    // Runs on the scheduler thread at the start of each pass's planning, with the
    // pass number (1 for the first).
    std::function<void(int)> duringPlan;
    // Planned after the policy's own operations in the next pass that plans.
    std::vector<std::shared_ptr<StatusChangeOperation>> extraOperations;

    bool releaseGraphMapping(VexaGraph* graph) override
    {
        record("release " + graph->getName());
        return true;
    }

    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    std::vector<PassView> views()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_views;
    }
    bool waitPasses(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, test::kWaitLimit, [&] { return m_views.size() >= n; });
    }

protected:
    bool mapResource() override
    {
        size_t pass = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pass = m_views.size() + 1;
        }
        if (duringPlan)
            duringPlan(static_cast<int>(pass));
        PassView view;
        for (const auto& entry : this->m_pendingLoads)
            view.loads.insert(entry.first);
        for (const auto& entry : this->m_pendingUnloads)
            view.unloads.insert(entry.first);
        view.workers = this->m_workers;
        view.idle = idleWorkers();
        // The first worker committed or just added takes every pending graph.
        WorkThread* target = nullptr;
        if (!this->m_workers.empty())
            target = *this->m_workers.begin();
        else if (!this->m_addedWorkers.empty())
            target = *this->m_addedWorkers.begin();
        if (target != nullptr) {
            std::set<VexaGraph*> planned;
            for (const auto& entry : this->m_pendingLoads) {
                if (planned.insert(entry.first).second && target->getLoadedGraphs().count(entry.first) == 0)
                    this->m_operations.push_back(LoadGraphOperation::create(entry.first, target, 0));
            }
        }
        for (auto& operation : extraOperations)
            this->m_operations.push_back(operation);
        extraOperations.clear();
        record("plan");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_views.push_back(view);
            m_changed.notify_all();
        }
        return true;
    }
    void cleanupOperations() override
    {
        this->m_operations.clear();
        record("cleanup");
    }

private:
    std::set<WorkThread*> idleWorkers();

    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(what);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
    std::vector<PassView> m_views;
};

template <>
std::set<WorkThread*> TestPolicy<DeviceSchedulerLazy>::idleWorkers()
{
    return m_idleWorkers;
}

template <>
std::set<WorkThread*> TestPolicy<DeviceSchedulerActive>::idleWorkers()
{
    return {};
}

using LazyPolicy = TestPolicy<DeviceSchedulerLazy>;
using ActivePolicy = TestPolicy<DeviceSchedulerActive>;

class DeviceSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }

    DeviceConfig m_config;
    FakeGraphManager m_graphManager;
};

TEST_F(DeviceSchedulerTest, LoadThenUnloadInOneBatchCancelsTheLoadAndAnswersIt)
{
    auto graphs = makeSortedGraphs(1);
    Workers workers(1);
    LazyPolicy policy(m_graphManager, m_config);
    BatchGate gate;
    policy.duringPlan = gate.hook();
    gate.firstPass([&] { policy.enqueueAddWorker(workers.at(0)); });
    policy.enqueueLoadGraph(graphs[0].get(), {});
    policy.enqueueUnloadGraph(graphs[0].get(), {});
    gate.open();
    ASSERT_TRUE(m_graphManager.waitUnloads(1));
    ASSERT_TRUE(policy.waitPasses(2));

    const PassView batch = policy.views()[1];
    EXPECT_TRUE(batch.loads.empty());
    EXPECT_EQ(batch.unloads.count(graphs[0].get()), 1u);
    // The cancelled load is answered as such (the graph manager counts every load it
    // asked for until it ends) and nothing was loaded; the unload is answered too.
    ASSERT_EQ(m_graphManager.loads().size(), 1u);
    EXPECT_EQ(m_graphManager.loads()[0].second, VEXA_ERROR_INVALID_GRAPH_ID);
    EXPECT_TRUE(workers.cache(0).eventList().empty());
}

TEST_F(DeviceSchedulerTest, AnUnloadOfOneDeviceTagCancelsOnlyTheLoadsOfThatTag)
{
    auto graphs = makeSortedGraphs(1);
    Workers workers(1);
    LazyPolicy policy(m_graphManager, m_config);
    BatchGate gate;
    policy.duringPlan = gate.hook();
    gate.firstPass([&] { policy.enqueueAddWorker(workers.at(0)); });
    policy.enqueueLoadGraph(graphs[0].get(), {{"DeviceTag", "a"}});
    policy.enqueueLoadGraph(graphs[0].get(), {{"DeviceTag", "b"}});
    policy.enqueueUnloadGraph(graphs[0].get(), {{"DeviceTag", "a"}});
    gate.open();
    ASSERT_TRUE(m_graphManager.waitUnloads(1));
    ASSERT_TRUE(policy.waitPasses(2));
    ASSERT_TRUE(m_graphManager.waitLoads(2));

    EXPECT_EQ(policy.views()[1].loads.size(), 1u);
    ASSERT_EQ(m_graphManager.loads().size(), 2u);
    EXPECT_EQ(m_graphManager.loads()[0].second, VEXA_ERROR_INVALID_GRAPH_ID);
    EXPECT_EQ(m_graphManager.loads()[1].second, VEXA_OK);
}

TEST_F(DeviceSchedulerTest, RequestsLeftWhenTheSchedulerGoesAreStillAnswered)
{
    // A group ungrouped while a load waits in its scheduler: the graph manager must
    // still get one answer per request, or the client's create never returns.
    auto graphs = makeSortedGraphs(2);
    Workers workers(1);
    BatchGate gate;
    auto policy = std::make_unique<LazyPolicy>(m_graphManager, m_config);
    policy->duringPlan = gate.hook();
    gate.firstPass([&] { policy->enqueueAddWorker(workers.at(0)); });
    policy->enqueueLoadGraph(graphs[0].get(), {});
    policy->enqueueUnloadGraph(graphs[1].get(), {});
    // The held pass ends only once the destruction below asked the thread to stop.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.open();
    });
    policy.reset();
    opener.join();

    ASSERT_EQ(m_graphManager.loads().size(), 1u);
    EXPECT_EQ(m_graphManager.loads()[0].first, graphs[0].get());
    ASSERT_EQ(m_graphManager.unloads().size(), 1u);
    EXPECT_EQ(m_graphManager.unloads()[0], graphs[1].get());
}

TEST_F(DeviceSchedulerTest, BatchesKeepEveryRequestThePolicyMustSee)
{
    struct Case {
        const char* what;
        std::vector<char> requests; // 'L' load, 'U' unload, of the same graph
        size_t loads;
        size_t unloads;
        size_t cancelled;
    };
    const Case cases[] = {
        {"unload then load: both pending", {'U', 'L'}, 1, 1, 0},
        {"two loads: two entries", {'L', 'L'}, 2, 0, 0},
        {"load, unload, load: the last load stays", {'L', 'U', 'L'}, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto graphs = makeSortedGraphs(1);
        Workers workers(1);
        FakeGraphManager graphManager;
        LazyPolicy policy(graphManager, m_config);
        BatchGate gate;
        policy.duringPlan = gate.hook();
        gate.firstPass([&] { policy.enqueueAddWorker(workers.at(0)); });
        for (char r : c.requests) {
            if (r == 'L')
                policy.enqueueLoadGraph(graphs[0].get(), {});
            else
                policy.enqueueUnloadGraph(graphs[0].get(), {});
        }
        gate.open();
        ASSERT_TRUE(policy.waitPasses(2));
        ASSERT_TRUE(graphManager.waitLoads(c.loads + c.cancelled));
        const PassView batch = policy.views()[1];
        EXPECT_EQ(batch.loads.size(), c.loads);
        EXPECT_EQ(batch.unloads.size(), c.unloads);
        // One answer per load request: the cancelled ones first, as cancelled.
        ASSERT_EQ(graphManager.loads().size(), c.loads + c.cancelled);
        for (size_t i = 0; i < graphManager.loads().size(); ++i)
            EXPECT_EQ(graphManager.loads()[i].second, i < c.cancelled ? VEXA_ERROR_INVALID_GRAPH_ID : VEXA_OK);
    }
}

TEST_F(DeviceSchedulerTest, LazyPolicyAnswersAFailedLoadInTheSamePass)
{
    auto graphs = makeSortedGraphs(2);
    Workers workers(1, [&](int, test::DeviceCache& cache) { cache.allocResults[graphs[1]->getName()] = {-7}; });
    // No worker: nothing can be placed.
    {
        FakeGraphManager graphManager;
        LazyPolicy policy(graphManager, m_config);
        std::string out = captureStdout([&] {
            policy.enqueueLoadGraph(graphs[0].get(), {});
            ASSERT_TRUE(graphManager.waitLoads(1));
        });
        EXPECT_EQ(graphManager.loads()[0].second, VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
        EXPECT_NE(out.find("Error: DeviceScheduler(DS.Test) failed to loadGraph(" +
                           std::to_string(graphs[0]->getGraphId()) + "), error=-122"),
                  std::string::npos);
        // The lazy variant cleans up after every commit.
        EXPECT_TRUE(test::waitUntil([&] { return policy.log().size() == 3; }));
        EXPECT_EQ(policy.log(), (std::vector<std::string>{"plan", "release " + graphs[0]->getName(), "cleanup"}));
    }
    // A worker whose device refuses the graph: the load operation's own code.
    LazyPolicy policy(m_graphManager, m_config);
    policy.enqueueAddWorker(workers.at(0));
    policy.enqueueLoadGraph(graphs[1].get(), {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    EXPECT_EQ(m_graphManager.loads()[0].second, -7);
}

// A planned load that fails while another device keeps the graph counts as loaded.
TEST_F(DeviceSchedulerTest, GraphHeldElsewhereIsLoaded)
{
    auto graphs = makeSortedGraphs(1);
    VexaGraph* graph = graphs[0].get();
    Workers workers(2, [&](int, test::DeviceCache& cache) { cache.allocResults[graph->getName()] = {}; });
    workers.cache(1).allocResults[graph->getName()] = {-9};
    LazyPolicy policy(m_graphManager, m_config);
    policy.enqueueAddWorker(workers.at(0));
    policy.enqueueLoadGraph(graph, {});
    ASSERT_TRUE(m_graphManager.waitLoads(1));
    ASSERT_EQ(m_graphManager.loads()[0].second, VEXA_OK);

    // The second device takes the next load, and fails it.
    LazyPolicy second(m_graphManager, m_config);
    second.enqueueAddWorker(workers.at(1));
    second.enqueueLoadGraph(graph, {});
    ASSERT_TRUE(m_graphManager.waitLoads(2));
    EXPECT_EQ(m_graphManager.loads()[1].second, VEXA_OK);
    EXPECT_EQ(workers.cache(1).eventList(), (std::vector<std::string>{"alloc " + graph->getName()}));
}

TEST_F(DeviceSchedulerTest, OnlyActiveWorkersThatStayJoin)
{
    auto graphs = makeSortedGraphs(1);
    Workers workers(3, [](int i, test::DeviceCache& cache) { cache.openResult = i == 2 ? -1 : 0; });
    WorkThread* broken = nullptr;
    std::vector<WorkThread*> good;
    for (size_t i = 0; i < workers.size(); ++i) {
        if (workers.at(i)->isActive())
            good.push_back(workers.at(i));
        else
            broken = workers.at(i);
    }
    ASSERT_NE(broken, nullptr);
    ASSERT_EQ(good.size(), 2u);

    LazyPolicy policy(m_graphManager, m_config);
    BatchGate gate;
    policy.duringPlan = gate.hook();
    gate.firstPass([&] { policy.enqueueAddWorker(broken); });
    policy.enqueueAddWorker(good[0]);
    // Added and removed in one batch: unplugged before it ever served.
    policy.enqueueAddWorker(good[1]);
    policy.enqueueRemoveWorker(good[1]);
    gate.open();
    ASSERT_TRUE(policy.waitPasses(2));
    policy.enqueueUnloadGraph(graphs[0].get(), {});

    ASSERT_TRUE(policy.waitPasses(3));

    const std::vector<PassView> views = policy.views();
    EXPECT_TRUE(views[0].idle.empty());
    EXPECT_EQ(views[1].idle, std::set<WorkThread*>({good[0]}));
    EXPECT_EQ(views[2].workers, std::set<WorkThread*>({good[0]}));
    EXPECT_EQ(views[2].idle, std::set<WorkThread*>({good[0]}));
}

// Stands in for a plug-out: its wait hands the worker back, and the worker is gone.
class DeletingOperation : public StatusChangeOperation {
public:
    DeletingOperation(const ServiceConfigParser& config, std::function<void()> onWait)
        : StatusChangeOperation(config), m_onWait(std::move(onWait))
    {
    }
    void wait() override { m_onWait(); }

protected:
    void operation() override {}

private:
    std::function<void()> m_onWait;
};

// A worker added and removed in one batch is deleted while the pass waits for its
// plug-out; the commit must not touch it afterwards (a use after free, which a memory
// checker shows).
TEST_F(DeviceSchedulerTest, WorkerDeletedByItsPlugoutIsNotTouchedAgain)
{
    Workers workers(2);
    const size_t doomed = 1;
    WorkThread* kept = workers.at(0);
    WorkThread* gone = workers.at(doomed);

    auto graphs = makeSortedGraphs(1);
    LazyPolicy policy(m_graphManager, m_config);
    BatchGate gate;
    policy.duringPlan = [&, hold = gate.hook()](int pass) {
        hold(pass);
        if (pass == 2)
            policy.extraOperations.push_back(
                std::make_shared<DeletingOperation>(m_config, [&] { workers.destroy(doomed); }));
    };
    gate.firstPass([&] { policy.enqueueAddWorker(kept); });
    policy.enqueueAddWorker(gone);
    policy.enqueueRemoveWorker(gone);
    gate.open();
    ASSERT_TRUE(policy.waitPasses(2));
    policy.enqueueUnloadGraph(graphs[0].get(), {});
    ASSERT_TRUE(policy.waitPasses(3));

    EXPECT_EQ(policy.views()[2].workers, std::set<WorkThread*>({kept}));
}

// Requests that arrive while a pass plans defer its commit, at most three times in a
// row; the count of deferrals is reset only by such a forced commit.
TEST_F(DeviceSchedulerTest, ActivePolicyDefersAtMostThreeTimes)
{
    auto graphs = makeSortedGraphs(1);
    ActivePolicy policy(m_graphManager, m_config);
    policy.setScheduleInterval(60000);
    // The passes during which another request arrives.
    const std::set<int> busy = {1, 3, 4, 5};
    policy.duringPlan = [&](int pass) {
        if (busy.count(pass) != 0)
            policy.enqueueUnloadGraph(graphs[0].get(), {});
    };
    policy.enqueueUnloadGraph(graphs[0].get(), {});
    ASSERT_TRUE(policy.waitPasses(2));
    ASSERT_TRUE(m_graphManager.waitUnloads(2));
    // Idle now; a new request starts the burst of passes 3 to 6.
    policy.enqueueUnloadGraph(graphs[0].get(), {});
    ASSERT_TRUE(policy.waitPasses(6));
    ASSERT_TRUE(m_graphManager.waitUnloads(6));

    EXPECT_EQ(policy.log(), (std::vector<std::string>{
                                "plan", "cleanup", // 1: deferred (1)
                                "plan",            // 2: quiet, commits; the count stays 1
                                "plan", "cleanup", // 3: deferred (2)
                                "plan", "cleanup", // 4: deferred (3)
                                "plan",            // 5: forced commit, the count back to 0
                                "plan",            // 6: commits what arrived during 5
                            }));
    // Deferred requests stay pending and are answered once, by the next commit.
    const std::vector<PassView> views = policy.views();
    EXPECT_EQ(views[1].unloads.size(), 2u);
    EXPECT_EQ(views[4].unloads.size(), 3u);
    EXPECT_EQ(m_graphManager.unloads().size(), 6u);
}

TEST_F(DeviceSchedulerTest, ActivePolicyPassesEveryInterval)
{
    ActivePolicy policy(m_graphManager, m_config);
    policy.setScheduleInterval(10);
    Workers workers(1);
    policy.enqueueAddWorker(workers.at(0));
    // Without any further request.
    EXPECT_TRUE(policy.waitPasses(5));
}

TEST_F(DeviceSchedulerTest, ScheduleIntervalRefusesNonPositiveValues)
{
    ActivePolicy policy(m_graphManager, m_config);
    EXPECT_EQ(policy.getScheduleInterval(), 5000);
    for (int bad : {0, -5}) {
        const std::string out = captureStdout([&] { policy.setScheduleInterval(bad); });
        EXPECT_NE(out.find("Warn: invalid scheduleInterval " + std::to_string(bad) + "."), std::string::npos);
        EXPECT_EQ(policy.getScheduleInterval(), 5000);
    }
    policy.setScheduleInterval(250);
    EXPECT_EQ(policy.getScheduleInterval(), 250);
}

TEST_F(DeviceSchedulerTest, FactoryPicksByLowerCasedName)
{
    Log::setLevelMask(kDefaultLogMask | DEBUG);
    struct Case {
        const char* name;
        const char* expectedName;
        const char* infoLine;
    };
    const std::string squeeze = "Info: ## DeviceSchedulerFacotry ## Created Squeeze Device-Scheduler2.";
    const std::string fallback = "Info: ## DeviceSchedulerFacotry ## Create default scheduler -- SqueezeScheduler";
    const std::string tag = "Info: ## DeviceSchedulerFacotry ## Created Tag Device-Scheduler.";
    const std::string stream = "Info: ## DeviceSchedulerFacotry ## Created Stream Device-Scheduler.";
    const std::string bypass = "Info: ## DeviceSchedulerFacotry ## Created ByPass Device-Scheduler.";
    const std::string sgad = "Info: ## DeviceSchedulerFacotry ## Created SGAD Device-Scheduler.";
    const Case cases[] = {
        {"TAG", "DS.Tag", tag.c_str()},
        {"Tag", "DS.Tag", tag.c_str()},
        {"tag ", "DS.Squeeze2", fallback.c_str()},
        {"stream", "DS.Stream", stream.c_str()},
        {"ByPass", "DS.ByPass", bypass.c_str()},
        {"sgad", "DS.SGAD", sgad.c_str()},
        {"squeeze2", "DS.Squeeze2", squeeze.c_str()},
        {"SqueeZE2", "DS.Squeeze2", squeeze.c_str()},
        {"squeeze2 ", "DS.Squeeze2", fallback.c_str()},
        {"", "DS.Squeeze2", fallback.c_str()},
        {nullptr, "DS.Squeeze2", fallback.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        std::unique_ptr<DeviceSchedulerBase> scheduler;
        const std::string out = captureStdout(
            [&] { scheduler = DeviceSchedulerFactory::createScheduler(c.name, m_graphManager, m_config); });
        ASSERT_TRUE(scheduler);
        EXPECT_EQ(scheduler->getName(), c.expectedName);
        EXPECT_NE(out.find(c.infoLine), std::string::npos) << out;
        EXPECT_EQ(out.find("Pass in device scheduler name = ") != std::string::npos, c.name != nullptr);
    }
    Log::setLevelMask(kDefaultLogMask);
}

} // namespace
} // namespace vexa
