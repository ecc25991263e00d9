/*
 * Exercises VexaFakeDevice, the simulated device that createDevice returns when
 * fake_device_settings.enable_fake_device is set. Most tests follow a worker's path: a master is
 * opened, a clone is taken from it, a graph is loaded on the clone, and inputs are queued with
 * loadTensor and taken off with getResult, each step waiting a sampled latency. FakeRig sets up
 * that state, and DeviceConfig parses the JSON settings. Other tests pin the fallbacks for bad
 * settings, the rounding and bounds of latency samples, the clone's copy of the random sequence,
 * the graph size table and the thermal model.
 */
#include "service/src/device/worker/VexaFakeDevice.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/tests/support/DeviceTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace vexa {
namespace {

using test::DeviceConfig;
using test::fastFakeSettings;
using test::makeGraph;
using test::makeTask;

// Elapsed milliseconds on the steady clock; the tests use it only as a lower bound, because a
// sleep may overrun but never returns early.
double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// An opened master and one clone with a graph loaded, as a slave worker has them.
struct FakeRig {
    // Members are built in declaration order (config, master, graph, clone) and destroyed in
    // reverse, so the clone goes first and can release the graph while the graph still exists.
    explicit FakeRig(const std::string& settings)
        : config(settings), master(std::make_unique<VexaFakeDevice>("Fake0", config)),
          graph(makeGraph(1, "fake-graph", "net"))
    {
        EXPECT_EQ(master->open(), VEXA_OK);
        clone = master->clone();
        EXPECT_EQ(clone->loadGraph(graph.get()), VEXA_OK);
    }
    // The static_cast holds because a clone of a VexaFakeDevice is itself a VexaFakeDevice, as the
    // other tests also assume.
    VexaFakeDevice& fakeClone() { return static_cast<VexaFakeDevice&>(*clone); }

    DeviceConfig config;
    std::unique_ptr<VexaFakeDevice> master;
    std::unique_ptr<VexaGraph> graph;
    std::unique_ptr<VexaDeviceBase> clone;
};

TEST(VexaFakeDevice, LoadsAGraphAndAnswersTasksInOrderWithItsLatencies)
{
    // A standard deviation of 0 makes each wait exactly its mean, so 20, 10 and 15 ms are firm
    // lower bounds for the three steps.
    DeviceConfig config(R"({"fake_device_settings": {"enable_fake_device": true,
        "alloc_graph_latency": 20, "load_tensor_latency": 10, "get_result_latency": 15,
        "latency_distribution_stddev": 0}})");
    auto master = VexaDeviceBase::createDevice("Fake0", config);
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(master->open(), VEXA_OK);
    EXPECT_TRUE(master->isOpened());
    auto clone = master->clone();
    auto& fake = static_cast<VexaFakeDevice&>(*clone);
    auto graph = makeGraph(1, "fake-graph", "net");

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(clone->loadGraph(graph.get()), VEXA_OK);
    EXPECT_GE(msSince(start), 20.0);
    // Loading also sets the graph's memory requirement and makes this clone both a caching and an
    // active holder of the graph.
    EXPECT_EQ(graph->getMemoryRequirement(), 10);
    EXPECT_EQ(graph->getCachedDeviceNum(), 1);
    EXPECT_EQ(graph->getActiveDeviceNum(), 1);

    std::vector<std::unique_ptr<VexaTask>> tasks;
    for (uint64_t id = 1; id <= 3; ++id) {
        tasks.push_back(makeTask(id, graph.get()));
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(clone->loadTensor(tasks.back().get()), VEXA_OK);
        EXPECT_GE(msSince(start), 10.0);
    }
    // Three inputs are queued before any read; each read takes one off, so the count falls from 3
    // to 0.
    EXPECT_EQ(fake.getQueuedTaskCount(), 3u);
    for (auto& task : tasks) {
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(clone->getResult(task.get()), VEXA_OK);
        EXPECT_GE(msSince(start), 15.0);
    }
    EXPECT_EQ(fake.getQueuedTaskCount(), 0u);
    // Each read that succeeds counts as one inference on the device and on the graph.
    EXPECT_EQ(clone->getInferCount(), 3);
    EXPECT_EQ(graph->getInferTimes(), 3u);
    // The simulated times feed the graph's statistics.
    EXPECT_GE(graph->getAvgInferTime(), 15.0f);

    // Unloading with false drops both the cached and the active count to 0 and leaves the device
    // sound.
    ASSERT_EQ(clone->unloadGraph(graph.get(), false), VEXA_OK);
    EXPECT_EQ(graph->getCachedDeviceNum(), 0);
    EXPECT_EQ(graph->getActiveDeviceNum(), 0);
    EXPECT_FALSE(clone->isBroken());
}

TEST(VexaFakeDevice, FullQueueFailsALoadAndEmptyQueueFailsAReadAfterTheTimeOut)
{
    // 999 ms is zero whole seconds: no wait at all.
    FakeRig rig(fastFakeSettings(R"("queue_capacity": 2, "wait_timeout": 999)"));
    // wait_timeout is in milliseconds and is cut down to whole seconds, so 999 gives 0, and reads
    // and loads fail at once instead of blocking.
    EXPECT_EQ(rig.fakeClone().getWaitTimeoutSec(), 0);
    auto task = makeTask(1, rig.graph.get());

    // -8 is what a read on an empty queue returns once the wait is over.
    EXPECT_EQ(rig.clone->getResult(task.get()), -8);
    ASSERT_EQ(rig.clone->loadTensor(task.get()), VEXA_OK);
    ASSERT_EQ(rig.clone->loadTensor(task.get()), VEXA_OK);
    // With capacity 2 the third load is refused with -1 and the queue keeps its 2 entries; loading
    // the same task twice still fills two slots.
    EXPECT_EQ(rig.clone->loadTensor(task.get()), -1);
    EXPECT_EQ(rig.fakeClone().getQueuedTaskCount(), 2u);
    // A simulated device is never reset or broken by its time-outs.
    EXPECT_FALSE(rig.clone->needHardwareReset(-1));
    EXPECT_FALSE(rig.clone->needHardwareReset(-8));
    EXPECT_FALSE(rig.clone->isBroken());
    // Reading one result frees a slot, so the next load fits again.
    ASSERT_EQ(rig.clone->getResult(task.get()), VEXA_OK);
    EXPECT_EQ(rig.clone->loadTensor(task.get()), VEXA_OK);
}

TEST(VexaFakeDevice, LoadWaitingOnAFullQueueGoesOnWhenAResultIsRead)
{
    // 1000 ms gives 1 s, long enough that the blocked calls below are still waiting when they are
    // released.
    FakeRig rig(fastFakeSettings(R"("queue_capacity": 1, "wait_timeout": 1000)"));
    ASSERT_EQ(rig.fakeClone().getWaitTimeoutSec(), 1);
    auto first = makeTask(1, rig.graph.get());
    auto second = makeTask(2, rig.graph.get());
    ASSERT_EQ(rig.clone->loadTensor(first.get()), VEXA_OK);

    // The queue of capacity 1 is full, so this load blocks; after 20 ms it has not returned, and
    // only the read that follows lets it finish.
    auto waitingLoad = std::async(std::launch::async, [&] { return rig.clone->loadTensor(second.get()); });
    EXPECT_EQ(waitingLoad.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_EQ(rig.clone->getResult(first.get()), VEXA_OK);
    EXPECT_EQ(waitingLoad.get(), VEXA_OK);

    // And a read waiting on an empty queue goes on when an input is loaded.
    ASSERT_EQ(rig.clone->getResult(second.get()), VEXA_OK);
    // The queue is empty again, so this read blocks until the loadTensor below gives it an entry.
    auto waitingRead = std::async(std::launch::async, [&] { return rig.clone->getResult(first.get()); });
    EXPECT_EQ(waitingRead.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_EQ(rig.clone->loadTensor(first.get()), VEXA_OK);
    EXPECT_EQ(waitingRead.get(), VEXA_OK);
}

// The queue is first in, first out whatever the task: reading for other takes one of queued's two
// entries and leaves one.
TEST(VexaFakeDevice, AResultReadTakesTheOldestQueuedTaskWhicheverTaskAsks)
{
    FakeRig rig(fastFakeSettings(R"("wait_timeout": 1)"));
    auto queued = makeTask(1, rig.graph.get());
    auto other = makeTask(2, rig.graph.get());
    ASSERT_EQ(rig.clone->loadTensor(queued.get()), VEXA_OK);
    ASSERT_EQ(rig.clone->loadTensor(queued.get()), VEXA_OK);
    EXPECT_EQ(rig.clone->getResult(other.get()), VEXA_OK);
    EXPECT_EQ(rig.fakeClone().getQueuedTaskCount(), 1u);
}

// Each row gives the settings and the expected means in ms, queue capacity and timeout in seconds.
// An empty string, negative latencies, a capacity of 0 and a timeout of 0 all fall back to 5, 5
// and 10 ms, a capacity of 10 and 5 s. A latency of 0 is accepted, however, and 2500 ms is cut
// down to 2 s.
TEST(VexaFakeDevice, SettingsAndTheirFallbacks)
{
    const struct {
        const char* settings;
        double allocMean, loadMean, resultMean;
        size_t capacity;
        int timeoutSec;
    } cases[] = {
        {"", 5, 5, 10, 10, 5},
        {R"({"fake_device_settings": {"alloc_graph_latency": -3, "load_tensor_latency": -1,
             "get_result_latency": -7, "queue_capacity": 0, "wait_timeout": 0}})",
         5, 5, 10, 10, 5},
        {R"({"fake_device_settings": {"alloc_graph_latency": 0, "load_tensor_latency": 2,
             "get_result_latency": 3, "queue_capacity": 4, "wait_timeout": 2500}})",
         0, 2, 3, 4, 2},
        // Out of range: passed over for the defaults.
        {R"({"fake_device_settings": {"queue_capacity": -2, "wait_timeout": -5}})", 5, 5, 10, 10, 5},
    };
    for (const auto& c : cases) {
        DeviceConfig config(c.settings);
        VexaFakeDevice device("Fake0", config);
        const FakeDeviceLatency latency = device.getLatency();
        EXPECT_EQ(latency.getMean(FakeDeviceLatency::ALLOCATE), c.allocMean) << c.settings;
        EXPECT_EQ(latency.getMean(FakeDeviceLatency::LOAD_TENSOR), c.loadMean) << c.settings;
        EXPECT_EQ(latency.getMean(FakeDeviceLatency::GET_RESULT), c.resultMean) << c.settings;
        EXPECT_EQ(device.getQueueCapacity(), c.capacity) << c.settings;
        EXPECT_EQ(device.getWaitTimeoutSec(), c.timeoutSec) << c.settings;
    }
}

TEST(VexaFakeDevice, LatencySamplesRoundToWholeMillisecondsAndNeverGoNegative)
{
    // Means of 3, 0 and -1 with no spread: 3 and 0 are kept, and the negative mean for GET_RESULT
    // gives the default of 10.
    FakeDeviceLatency exact(3, 0, -1, 0.0);
    EXPECT_EQ(exact.sampleMs(FakeDeviceLatency::ALLOCATE), 3);
    EXPECT_EQ(exact.sampleMs(FakeDeviceLatency::LOAD_TENSOR), 0);
    EXPECT_EQ(exact.sampleMs(FakeDeviceLatency::GET_RESULT), 10);
    // A huge spread around 0 gives no negative wait and stays bounded.
    FakeDeviceLatency wide(0, 0, 0, 1e300);
    for (int i = 0; i < 200; ++i) {
        const long long sample = wide.sampleMs(FakeDeviceLatency::ALLOCATE);
        EXPECT_GE(sample, 0);
        EXPECT_LE(sample, 86400000);
    }
}

// Only samples are drawn, with a spread of a million ms, so the three devices' sequences can be
// told apart.
TEST(VexaFakeDevice, CloneRepeatsTheMastersRandomSequenceFromWhenItWasMade)
{
    // A wide spread around 0 so that the draws differ; nothing here waits for them.
    DeviceConfig config(R"({"fake_device_settings": {"alloc_graph_latency": 0,
        "load_tensor_latency": 0, "get_result_latency": 0, "latency_distribution_stddev": 1000000}})");
    VexaFakeDevice master("Fake0", config);
    // The clone is taken before any draw, so it starts where the master stands.
    auto clone = master.clone();
    // A separately built device gets its own sequence; over 30 draws at least one differs from the
    // master's.
    VexaFakeDevice stranger("Fake1", config);

    FakeDeviceLatency fromMaster = master.getLatency();
    FakeDeviceLatency fromClone = static_cast<VexaFakeDevice&>(*clone).getLatency();
    FakeDeviceLatency fromStranger = stranger.getLatency();
    bool strangerDiffers = false;
    for (int i = 0; i < 30; ++i) {
        // Cycles through the three kinds in turn, taking the enum's values to be 0, 1 and 2.
        const auto kind = static_cast<FakeDeviceLatency::Kind>(i % 3);
        const long long expected = fromMaster.sampleMs(kind);
        EXPECT_EQ(fromClone.sampleMs(kind), expected) << i;
        strangerDiffers = strangerDiffers || fromStranger.sampleMs(kind) != expected;
    }
    EXPECT_TRUE(strangerDiffers);
}

TEST(VexaFakeDevice, CloneCopiesSettingsAndStateButKeepsItsOwnQueue)
{
    // 1 ms of wait_timeout is 0 whole seconds, as the second clone's getWaitTimeoutSec shows
    // below.
    FakeRig rig(fastFakeSettings(R"("queue_capacity": 3, "wait_timeout": 1)"));
    auto task = makeTask(1, rig.graph.get());
    ASSERT_EQ(rig.clone->loadTensor(task.get()), VEXA_OK);

    // Graphs outlive the devices that hold them.
    auto other = makeGraph(2, "other-graph", "other");
    // A second clone is opened and copies the capacity of 3 and the 0 s timeout, but starts with
    // an empty queue; the first clone keeps its one entry and the master's own queue stays empty.
    auto second = rig.master->clone();
    auto& fakeSecond = static_cast<VexaFakeDevice&>(*second);
    EXPECT_TRUE(second->isOpened());
    EXPECT_EQ(fakeSecond.getQueueCapacity(), 3u);
    EXPECT_EQ(fakeSecond.getWaitTimeoutSec(), 0);
    EXPECT_EQ(fakeSecond.getQueuedTaskCount(), 0u);
    EXPECT_EQ(rig.fakeClone().getQueuedTaskCount(), 1u);
    EXPECT_EQ(rig.master->getQueuedTaskCount(), 0u);
    // Different clones of one master simulate side by side.
    ASSERT_EQ(second->loadGraph(other.get()), VEXA_OK);
    auto otherTask = makeTask(2, other.get());
    // With a 0 s timeout, a read before any load fails at once with -8.
    EXPECT_EQ(second->getResult(otherTask.get()), -8);
    ASSERT_EQ(second->loadTensor(otherTask.get()), VEXA_OK);
    EXPECT_EQ(second->getResult(otherTask.get()), VEXA_OK);
    EXPECT_EQ(rig.clone->getResult(task.get()), VEXA_OK);
}

TEST(VexaFakeDevice, GraphInformationTable)
{
    // Sizes the static getGraphInfo reports for info types 0 to 4; type 5 is not available.
    const std::pair<short, size_t> table[] = {{0, 36000}, {1, 4000}, {2, 300}, {3, 120}, {4, 104}};
    for (const auto& row : table) {
        size_t size = 0;
        EXPECT_EQ(VexaFakeDevice::getGraphInfo(row.first, size), VEXA_OK);
        EXPECT_EQ(size, row.second);
    }
    size_t size = 0;
    EXPECT_EQ(VexaFakeDevice::getGraphInfo(5, size), VEXA_ERROR_NOT_AVAILABLE);
}

TEST(VexaFakeDevice, ThermalReadingsStayInRangeAndThrottleFrom85Degrees)
{
    // The expected values fit 45 plus the remainder of the input divided by 5000, taken in
    // hundredths: 123456789 leaves 1789, so 45 + 17.89 = 62.89. Throttling starts at exactly 85.0.
    const std::pair<int, float> table[] = {
        {0, 45.0f}, {3999, 84.99f}, {4000, 85.0f}, {4999, 94.99f}, {5000, 45.0f}, {123456789, 62.89f}};
    for (const auto& row : table)
        EXPECT_FLOAT_EQ(VexaFakeDevice::temperatureFromRandom(row.first), row.second) << row.first;

    // No settings at all; only the random readings are checked, across 200 updates.
    DeviceConfig config;
    VexaFakeDevice device("Fake0", config);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(device.updateThermal(), VEXA_OK);
        const float temperature = device.getTemperature();
        EXPECT_GE(temperature, 45.0f);
        EXPECT_LE(temperature, 94.99f);
        EXPECT_EQ(device.getThrottling(), temperature >= 85.0f ? 1 : 0) << temperature;
    }
}

TEST(VexaFakeDevice, OpenCloseAndDestructionReleaseTheGraph)
{
    DeviceConfig config(fastFakeSettings());
    auto master = std::make_unique<VexaFakeDevice>("Fake0", config);
    // A reset before open fails as not found; once the device is opened it succeeds and leaves no
    // memory in use.
    EXPECT_EQ(master->hardwareReset(), VEXA_ERROR_DEVICE_NOT_FOUND);
    ASSERT_EQ(master->open(), VEXA_OK);
    // A second open of an opened device is refused.
    EXPECT_EQ(master->open(), VEXA_ERROR_DEVICE_ALREADY_OPENED);
    EXPECT_EQ(master->hardwareReset(), VEXA_OK);
    EXPECT_EQ(master->getMemoryUsed(), 0);

    auto graph = makeGraph(1, "fake-graph", "net");
    {
        // The clone dies at the end of this block with the graph still loaded, and its destructor
        // clears both counts.
        auto clone = master->clone();
        ASSERT_EQ(clone->loadGraph(graph.get()), VEXA_OK);
        EXPECT_EQ(clone->getLoadedGraphNames(), std::vector<std::string>{"net"});
        EXPECT_EQ(graph->getActiveDeviceNum(), 1);
    }
    // The clone went with the graph still loaded: it let go of it.
    EXPECT_EQ(graph->getActiveDeviceNum(), 0);
    EXPECT_EQ(graph->getCachedDeviceNum(), 0);
    // After unplug, isPlugged reports false.
    master->unplug();
    EXPECT_FALSE(master->isPlugged());
}

} // namespace
} // namespace vexa
