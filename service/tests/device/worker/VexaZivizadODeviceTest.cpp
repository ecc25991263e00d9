/*
 * Exercises VexaZivizadODevice, the class createDevice returns when simulation is off, against the
 * emulated library that the AcceleratorTest fixture sets up. addDevice, fault and platformFault
 * arm the emulator, and captureStdout collects the device's log lines so that tests can count
 * reset messages. A master is opened and clones are taken from it; graphs loaded on clones go into
 * one cache that the master reports. The tests cover reuse of cached graphs, least-recently-used
 * eviction by memory and by count, undoing a partial allocation, and which failures lead to
 * exactly one hardware reset that takes the device out of service. booted() reads back whether the
 * emulated device was reset.
 */
#include "service/src/device/worker/VexaZivizadODevice.h"

#include "service/tests/support/AcceleratorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vexa {
namespace {

using test::AcceleratorTest;
using test::captureStdout;
using test::ClientBlock;
using test::countOccurrences;
using test::DeviceConfig;
using test::shmBuffer;

using VexaZivizadODeviceTest = AcceleratorTest;

// Counting this log line shows how many resets ran for the fixture's device.
constexpr const char* kResetLine = "hardware reset device(1.3-) finished";

TEST_F(VexaZivizadODeviceTest, OpenTakesIdAndMemoryFromTheLibraryAndHoldsTheDevice)
{
    // The memory size and id given here come back from getMemorySize and getId once the device is
    // open.
    addDevice(256, 77);
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(master->isOpened());
    EXPECT_EQ(master->getId(), 77u);
    EXPECT_EQ(master->getMemorySize(), 256);
    EXPECT_EQ(master->open(), VEXA_ERROR_DEVICE_ALREADY_OPENED);

    // One handle at a time: a second master is refused until the first one is gone.
    VexaZivizadODevice second(kDevice, m_config, m_clock);
    // While the master holds the device, another open fails with DAX_DEVICE_IN_USE and logs
    // rc=-10; once the master is destroyed a new open succeeds and no reset happens.
    const std::string out = captureStdout([&] { EXPECT_EQ(second.open(), DAX_DEVICE_IN_USE); });
    EXPECT_NE(out.find("Error: daxDeviceOpenBooted() failed, device=1.3- rc=-10"), std::string::npos) << out;
    master.reset();
    VexaZivizadODevice third(kDevice, m_config, m_clock);
    EXPECT_EQ(third.open(), VEXA_OK);
    EXPECT_TRUE(booted());
}

TEST_F(VexaZivizadODeviceTest, OpenFailuresResetOnlyWhenTheLibraryFailedOnAnOpenedDevice)
{
    // Missing device: not found, no reset. Failing the open itself gives no reset either, because
    // nothing was opened. Failures after the open (reading the id, a timeout on an option) reset
    // the device and mark it broken. An out-of-memory answer from setting an option is returned
    // without a reset.
    const struct {
        const char* rule; // on the device's calls; none: the device is missing
        int rc;
        bool reset;
    } cases[] = {
        {nullptr, DAX_DEVICE_NOT_FOUND, false},
        {"fail daxDeviceOpenBooted -2", DAX_ERROR, false},
        {"fail daxDeviceGetId -2", DAX_ERROR, true},
        {"fail daxDeviceGetOption -6", DAX_TIMEOUT, true},
        {"fail daxDeviceSetOption -3", DAX_OUT_OF_MEMORY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule != nullptr ? c.rule : "no device");
        // Each case starts from an empty tree, so no state carries over from the case before.
        removeDevices();
        if (c.rule != nullptr) {
            addDevice();
            fault(c.rule);
        }
        VexaZivizadODevice device(kDevice, m_config, m_clock);
        const std::string out = captureStdout([&] { EXPECT_EQ(device.open(), c.rc); });
        EXPECT_FALSE(device.isOpened());
        EXPECT_EQ(countOccurrences(out, kResetLine), c.reset ? 1u : 0u) << out;
        // booted() is checked only when a device exists, and it is false exactly when a reset ran.
        if (c.rule != nullptr) {
            EXPECT_EQ(booted(), !c.reset);
        }
        EXPECT_EQ(device.isBroken(), c.reset);
    }
}

TEST_F(VexaZivizadODeviceTest, FactoryAndGraphInformationUseTheLibraryWhenSimulationIsOff)
{
    // With no fake setting in m_config, the factory builds the library-backed class; the temporary
    // is destroyed at the end of the statement.
    EXPECT_NE(dynamic_cast<VexaZivizadODevice*>(VexaDeviceBase::createDevice(kDevice, m_config).get()), nullptr);

    daxemu::GraphSpec spec = graphSpec(1000, 96);
    spec.inputs.push_back(daxTensorDescriptor_t{1, 1, 24, 1, 24});
    spec.timeTakenSize = 40;
    spec.thermalSize = 88;
    spec.debugInfoSize = 300;
    const std::vector<uint8_t> bytes = daxemu::buildGraph(spec);
    const struct {
        short type;
        size_t size;
    } cases[] = {{0, 1024}, {1, 96}, {2, 40}, {3, 300}, {4, 88}};
    for (const auto& c : cases) {
        size_t size = 0;
        EXPECT_EQ(VexaDeviceBase::getGraphInfo(bytes.data(), bytes.size(), c.type, size, m_config), VEXA_OK);
        EXPECT_EQ(size, c.size) << c.type;
    }

    // The starting 7 shows that a failed query leaves size untouched: it is still 7 after both
    // failures.
    size_t size = 7;
    std::string out = captureStdout(
        [&] { EXPECT_EQ(VexaDeviceBase::getGraphInfo(bytes.data(), bytes.size(), 5, size, m_config), -5); });
    EXPECT_NE(out.find("Error: daxGraphGetInfoSize() failed, retCode=-5"), std::string::npos) << out;
    // Cutting the last byte makes the buffer invalid: DAX_INVALID_DATA, logged as retCode=-7 under
    // DAX_NOUTPUT_SIZE.
    const std::vector<uint8_t> broken(bytes.begin(), bytes.end() - 1);
    out = captureStdout([&] {
        EXPECT_EQ(VexaDeviceBase::getGraphInfo(broken.data(), broken.size(), 1, size, m_config), DAX_INVALID_DATA);
    });
    EXPECT_NE(out.find("Error: daxGraphGetInfoSize(DAX_NOUTPUT_SIZE) failed, retCode=-7"), std::string::npos) << out;
    EXPECT_EQ(size, 7u);
}

TEST_F(VexaZivizadODeviceTest, ClonesShareOneCacheAndACachedGraphComesBackWithoutTheLibrary)
{
    addDevice();
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    auto graph = makeGraph(1, graphSpec(1 << 20, 1 << 20, 10));
    auto first = master->clone();
    ASSERT_EQ(first->loadGraph(graph.get()), VEXA_OK);
    EXPECT_EQ(graph->getMemoryRequirement(), 10); // what the allocation took
    EXPECT_EQ(graph->getCachedDeviceNum(), 1);
    EXPECT_EQ(graph->getActiveDeviceNum(), 1);
    EXPECT_EQ(master->getLoadedGraphNames(), std::vector<std::string>{"net"});
    // The graph plus an input and an output queue of 4 elements of 1 MB each.
    EXPECT_EQ(master->getMemoryUsed(), 18);

    // Unloading with true keeps the graph cached: cached count 1, active 0, and the 18 MB stays in
    // use.
    ASSERT_EQ(first->unloadGraph(graph.get(), true), VEXA_OK);
    EXPECT_EQ(graph->getCachedDeviceNum(), 1);
    EXPECT_EQ(graph->getActiveDeviceNum(), 0);
    EXPECT_EQ(master->getMemoryUsed(), 18);

    // Any library call of an allocation would now fail.
    platformFault("fail daxGraphCreate -2");
    fault("fail daxGraphAllocate -2");
    fault("fail daxDeviceGetOption -2");
    auto second = master->clone();
    EXPECT_EQ(second->loadGraph(graph.get()), VEXA_OK);
    EXPECT_EQ(graph->getActiveDeviceNum(), 1);
    EXPECT_EQ(second->getGraph(), graph.get());
    // The faults are cleared so that they cannot touch the unload and reload below.
    clearFaults();

    // Unloading with false frees the cache entry and all 18 MB.
    ASSERT_EQ(second->unloadGraph(graph.get(), false), VEXA_OK);
    EXPECT_EQ(graph->getCachedDeviceNum(), 0);
    EXPECT_EQ(graph->getActiveDeviceNum(), 0);
    EXPECT_TRUE(master->getLoadedGraphs().empty());
    EXPECT_EQ(master->getMemoryUsed(), 0);

    // A graph the accelerator no longer holds has nothing to release: neither the
    // object nor the master is touched, and the hardware is left alone.
    EXPECT_EQ(second->unloadGraph(graph.get(), false), VEXA_OK);
    EXPECT_EQ(master->unloadGraph(graph.get(), false), VEXA_OK);
    EXPECT_FALSE(second->isBroken());
    EXPECT_FALSE(master->isBroken());
    // Reloading after the two idle unloads still works and leaves the device booted.
    EXPECT_EQ(second->loadGraph(graph.get()), VEXA_OK);
    EXPECT_TRUE(booted());
}

TEST_F(VexaZivizadODeviceTest, EvictionFreesTheLeastRecentlyUsedInactiveGraphWhenMemoryRunsShort)
{
    // 400 MB in use of 512: a requirement of 90 MB counts as 112 and fills the device,
    // 89 MB counts as 111 and does not.
    const struct {
        int requirementMb;
        bool evicted;
    } cases[] = {{90, true}, {89, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requirementMb);
        // A fresh device with 512 MB for each case, so no graph carries over.
        replaceDevice(512);
        auto master = openMaster();
        ASSERT_NE(master, nullptr);
        auto big = makeGraph(1, graphSpec(64, 64, 399, 1), "big");
        auto older = makeGraph(2, graphSpec(64, 64, 1, 2), "older");
        auto incoming = makeGraph(3, graphSpec(64, 64, 10, 3), "incoming");
        auto worker = master->clone();
        // The steady clock stamps each use: older is used at 1 ms and big at 2 ms, which makes
        // older the least recently used.
        m_clock.setSteadyMs(1);
        ASSERT_EQ(worker->loadGraph(older.get()), VEXA_OK);
        ASSERT_EQ(worker->unloadGraph(older.get(), true), VEXA_OK);
        m_clock.setSteadyMs(2);
        ASSERT_EQ(worker->loadGraph(big.get()), VEXA_OK);
        ASSERT_EQ(worker->unloadGraph(big.get(), true), VEXA_OK);
        // 399 + 1 = 400 MB held by the two inactive cached graphs.
        ASSERT_EQ(master->getMemoryUsed(), 400);
        ASSERT_EQ(master->getLoadedGraphs().size(), 2u);

        incoming->setMemoryRequirement(c.requirementMb);
        ASSERT_EQ(worker->loadGraph(incoming.get()), VEXA_OK);
        std::vector<std::string> expected{"big", "older", "incoming"};
        if (c.evicted)
            expected = {"big", "incoming"};
        std::vector<std::string> names = master->getLoadedGraphNames();
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        // Only older goes when room is short; big was used later and stays in both cases.
        EXPECT_EQ(older->getCachedDeviceNum(), c.evicted ? 0 : 1);
        EXPECT_EQ(big->getCachedDeviceNum(), 1);
    }
}

TEST_F(VexaZivizadODeviceTest, EvictionByCountSparesActiveGraphsAndFollowsReuse)
{
    addDevice();
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    master->setMaxCachedGraphNum(0); // ignored
    master->setMaxCachedGraphNum(2);
    std::vector<std::unique_ptr<VexaGraph>> graphs;
    for (uint8_t i = 0; i < 3; ++i)
        graphs.push_back(makeGraph(i, graphSpec(64, 64, 1, i), "g" + std::to_string(i)));
    auto worker = master->clone();
    // g0 and g1 cached inactive; g0 used again later, so g1 is the oldest.
    for (int i : {0, 1, 0}) {
        // Moves the clock 1 ms past its current reading, so each load gets a later stamp than the
        // one before.
        m_clock.setSteadyMs(m_clock.steadyNs() / 1000000 + 1);
        ASSERT_EQ(worker->loadGraph(graphs[i].get()), VEXA_OK);
        ASSERT_EQ(worker->unloadGraph(graphs[i].get(), true), VEXA_OK);
    }
    // The limit is 2, so loading g2 evicts g1, the least recently used inactive graph, and keeps
    // g0.
    ASSERT_EQ(worker->loadGraph(graphs[2].get()), VEXA_OK);
    EXPECT_EQ(master->getLoadedGraphs().size(), 2u);
    EXPECT_EQ(graphs[1]->getCachedDeviceNum(), 0);
    EXPECT_EQ(graphs[0]->getCachedDeviceNum(), 1);

    // With every cached graph active nothing can go: the cache grows past its maximum.
    auto other = master->clone();
    // Each graph is active on its own clone, so none can be evicted, and the cache holds 3
    // although its maximum is 2.
    ASSERT_EQ(other->loadGraph(graphs[0].get()), VEXA_OK);
    auto third = master->clone();
    ASSERT_EQ(third->loadGraph(graphs[1].get()), VEXA_OK);
    EXPECT_EQ(master->getLoadedGraphs().size(), 3u);
    for (const auto& graph : graphs)
        EXPECT_EQ(graph->getActiveDeviceNum(), 1) << graph->getName();
}

TEST_F(VexaZivizadODeviceTest, FailedAllocationUndoesEveryStepAndResetsOnlyForDeviceFaults)
{
    // Out-of-memory failures at each step of the set-up leave the device sound.
    const struct {
        const char* rule;
        bool platform;
    } cases[] = {
        {"fail daxGraphCreate -3 count=1", true},
        {"fail daxGraphSetOption -3 count=1", true},
        {"fail daxGraphAllocate -3 count=1", false},
        {"fail daxGraphGetOption -3 count=1", false},         // input count
        {"fail daxGraphGetOption -3 after=1 count=1", false}, // input descriptors
        {"fail daxGraphGetOption -3 after=2 count=1", false}, // output count
        {"fail daxGraphGetOption -3 after=3 count=1", false}, // output descriptors
        {"fail daxFifoCreate -3 count=1", true},
        {"fail daxFifoAllocate -3 count=1", false},
        {"fail daxFifoCreate -3 after=1 count=1", true},
        {"fail daxFifoAllocate -3 after=1 count=1", false},
    };
    addDevice();
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    auto graph = makeGraph(1, graphSpec(1 << 20, 1 << 20, 10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        if (c.platform)
            platformFault(c.rule);
        else
            fault(c.rule);
        // A fresh clone for each case; after every failure nothing stays allocated, cached or
        // attached, and no reset is logged.
        auto worker = master->clone();
        const std::string out = captureStdout([&] { EXPECT_EQ(worker->loadGraph(graph.get()), DAX_OUT_OF_MEMORY); });
        EXPECT_NE(out.find("failed, device=1.3- rc=-3"), std::string::npos) << out;
        EXPECT_EQ(master->getMemoryUsed(), 0);
        EXPECT_TRUE(master->getLoadedGraphs().empty());
        EXPECT_EQ(graph->getCachedDeviceNum(), 0);
        EXPECT_EQ(worker->getGraph(), nullptr);
        EXPECT_EQ(countOccurrences(out, kResetLine), 0u);
    }
    EXPECT_TRUE(booted());
    // After all the out-of-memory cases the device is still booted and the graph loads and unloads
    // normally.
    auto worker = master->clone();
    EXPECT_EQ(worker->loadGraph(graph.get()), VEXA_OK);
    ASSERT_EQ(worker->unloadGraph(graph.get(), false), VEXA_OK);

    // Any other failure undoes the same way and takes the device out of service.
    fault("fail daxFifoAllocate -2 after=1 count=1");
    const std::string out = captureStdout([&] { EXPECT_EQ(worker->loadGraph(graph.get()), DAX_ERROR); });
    EXPECT_NE(out.find("Error: daxFifoCreate() failed, device=1.3- rc=-2"), std::string::npos) << out;
    EXPECT_EQ(countOccurrences(out, kResetLine), 1u) << out;
    EXPECT_TRUE(master->isBroken());
    EXPECT_FALSE(booted());
    EXPECT_TRUE(master->getLoadedGraphs().empty());
    EXPECT_EQ(graph->getCachedDeviceNum(), 0);
}

// An inference moves one element each way: a graph with no tensor, or several, on
// either side would run on part of what its reported sizes cover.
TEST_F(VexaZivizadODeviceTest, GraphWithoutExactlyOneInputAndOutputIsRefusedWithoutAReset)
{
    addDevice();
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    daxemu::GraphSpec noInputs = graphSpec(64, 64);
    noInputs.inputs.clear();
    daxemu::GraphSpec noOutputs = graphSpec(64, 64);
    noOutputs.outputs.clear();
    daxemu::GraphSpec twoInputs = graphSpec(64, 64);
    twoInputs.inputs.push_back(twoInputs.inputs[0]);
    daxemu::GraphSpec twoOutputs = graphSpec(64, 64);
    twoOutputs.outputs.push_back(twoOutputs.outputs[0]);
    // Each graph has 0 or 2 inputs or outputs; the log gives rc=0 with the count, and the load is
    // refused with VEXA_ERROR_INVALID_GRAPH.
    const struct {
        daxemu::GraphSpec spec;
        const char* line;
    } cases[] = {
        {noInputs, "Error: daxGraphGetOption(DAX_RO_GRAPH_INPUT_COUNT) failed, device=1.3- rc=0 inputCount=0"},
        {noOutputs, "Error: daxGraphGetOption(DAX_RO_GRAPH_OUTPUT_COUNT) failed, device=1.3- rc=0 outputCount=0"},
        {twoInputs, "Error: daxGraphGetOption(DAX_RO_GRAPH_INPUT_COUNT) failed, device=1.3- rc=0 inputCount=2"},
        {twoOutputs, "Error: daxGraphGetOption(DAX_RO_GRAPH_OUTPUT_COUNT) failed, device=1.3- rc=0 outputCount=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto graph = makeGraph(1, c.spec);
        auto worker = master->clone();
        const std::string out =
            captureStdout([&] { EXPECT_EQ(worker->loadGraph(graph.get()), VEXA_ERROR_INVALID_GRAPH); });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(master->getMemoryUsed(), 0);
        EXPECT_TRUE(master->getLoadedGraphs().empty());
        EXPECT_EQ(graph->getCachedDeviceNum(), 0);
    }
    // None of these refusals breaks or resets the device, and a graph with one input and one
    // output still loads.
    EXPECT_FALSE(master->isBroken());
    EXPECT_TRUE(booted());
    auto good = makeGraph(2, graphSpec(64, 64));
    EXPECT_EQ(master->clone()->loadGraph(good.get()), VEXA_OK);
}

TEST_F(VexaZivizadODeviceTest, ThreadsFailingTogetherResetTheDeviceOnce)
{
    addDevice();
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    // Four clones, each holding its own graph and task; the fault makes every queue write fail
    // with -2.
    constexpr int kWorkers = 4;
    ClientBlock input(64), output(64);
    std::vector<std::unique_ptr<VexaGraph>> graphs;
    std::vector<std::unique_ptr<VexaDeviceBase>> workers;
    std::vector<std::unique_ptr<VexaTask>> tasks;
    for (int i = 0; i < kWorkers; ++i) {
        graphs.push_back(makeGraph(i, graphSpec(64, 64, 1, static_cast<uint8_t>(i))));
        workers.push_back(master->clone());
        ASSERT_EQ(workers.back()->loadGraph(graphs.back().get()), VEXA_OK);
        tasks.push_back(
            test::makeTask(i + 1, graphs.back().get(), shmBuffer(input.name(), 64), shmBuffer(output.name(), 64)));
    }
    fault("fail daxFifoWriteElem -2");

    // Each thread counts itself in and spins until all four are there, so the four loadTensor
    // calls fail at about the same time.
    std::atomic<int> ready{0};
    std::vector<int> results(kWorkers, 0);
    const std::string out = captureStdout([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kWorkers; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < kWorkers)
                    std::this_thread::yield();
                results[i] = workers[i]->loadTensor(tasks[i].get());
            });
        }
        for (auto& t : threads)
            t.join();
    });
    // Each thread gets DAX_ERROR or DAX_DEVICE_GONE, yet exactly one reset line is logged, and all
    // graphs are dropped.
    for (int rc : results)
        EXPECT_TRUE(rc == DAX_ERROR || rc == DAX_DEVICE_GONE) << rc;
    EXPECT_EQ(countOccurrences(out, kResetLine), 1u) << out;
    EXPECT_TRUE(master->isBroken());
    EXPECT_TRUE(master->isHardwareResetDone());
    EXPECT_FALSE(booted());
    for (const auto& graph : graphs) {
        EXPECT_EQ(graph->getCachedDeviceNum(), 0);
        EXPECT_EQ(graph->getActiveDeviceNum(), 0);
    }

    // A later reset request, and any later failure, find the reset done.
    const std::string later = captureStdout([&] {
        // A reset request after the reset returns VEXA_OK, and a later failure logs no further
        // reset.
        EXPECT_EQ(master->hardwareReset(), VEXA_OK);
        EXPECT_NE(workers[0]->loadTensor(tasks[0].get()), VEXA_OK);
    });
    EXPECT_EQ(countOccurrences(later, kResetLine), 0u) << later;
    // Nothing is handed out by a reset device, not even a cached graph.
    EXPECT_EQ(master->clone()->loadGraph(graphs[0].get()), VEXA_ERROR_DEVICE_BROKEN);
}

TEST_F(VexaZivizadODeviceTest, ResetRequestComesFirstThenFailuresFindItDone)
{
    addDevice();
    startWorker();
    // The reset runs on request, logs its finished line with the device id, marks the device
    // broken and drops the graph from the device.
    std::string out = captureStdout([&] { EXPECT_EQ(m_master->hardwareReset(), VEXA_OK); });
    EXPECT_NE(out.find("hardware reset device(1.3-) finished, deviceId="), std::string::npos) << out;
    EXPECT_TRUE(m_master->isBroken());
    EXPECT_FALSE(booted());
    EXPECT_EQ(m_graph->getCachedDeviceNum(), 0);

    // Later calls on the broken device return VEXA_ERROR_DEVICE_BROKEN and log no further reset.
    out = captureStdout([&] { EXPECT_EQ(m_master->updateThermal(), VEXA_ERROR_DEVICE_BROKEN); });
    EXPECT_EQ(countOccurrences(out, "hardware reset"), 0u) << out;
    // The cache entry stays until its graph is unloaded.
    EXPECT_EQ(m_master->getLoadedGraphs().size(), 1u);
    EXPECT_EQ(m_worker->unloadGraph(m_graph.get(), false), VEXA_OK);
    EXPECT_TRUE(m_master->getLoadedGraphs().empty());
}

TEST_F(VexaZivizadODeviceTest, OutOfMemoryAtAllocationOrInputWriteNeverResets)
{
    // 16 MB of memory, so a graph needing 32 MB fails at daxGraphAllocate with DAX_OUT_OF_MEMORY.
    addDevice(16);
    auto master = openMaster();
    ASSERT_NE(master, nullptr);
    auto tooBig = makeGraph(1, graphSpec(64, 64, 32));
    auto worker = master->clone();
    std::string out = captureStdout([&] { EXPECT_EQ(worker->loadGraph(tooBig.get()), DAX_OUT_OF_MEMORY); });
    EXPECT_NE(out.find("Error: daxGraphAllocate() failed, device=1.3- rc=-3"), std::string::npos) << out;

    auto graph = makeGraph(2, graphSpec(64, 64, 1));
    ASSERT_EQ(worker->loadGraph(graph.get()), VEXA_OK);
    ClientBlock input(64), output(64);
    auto task = test::makeTask(1, graph.get(), shmBuffer(input.name(), 64), shmBuffer(output.name(), 64));
    // A single out-of-memory write fails the load without a reset; the retry succeeds and its
    // result can be read.
    fault("fail daxFifoWriteElem -3 count=1");
    out = captureStdout([&] { EXPECT_EQ(worker->loadTensor(task.get()), DAX_OUT_OF_MEMORY); });
    EXPECT_NE(out.find("Error: daxFifoWriteElem() failed, device=1.3- taskId=1 rc=-3"), std::string::npos) << out;
    EXPECT_EQ(countOccurrences(out, "hardware reset"), 0u);
    ASSERT_EQ(worker->loadTensor(task.get()), VEXA_OK);
    EXPECT_EQ(worker->getResult(task.get()), VEXA_OK);
    EXPECT_FALSE(master->isBroken());
    // needHardwareReset is false for DAX_OUT_OF_MEMORY and true for DAX_TIMEOUT.
    EXPECT_FALSE(master->needHardwareReset(DAX_OUT_OF_MEMORY));
    EXPECT_TRUE(master->needHardwareReset(DAX_TIMEOUT));
    EXPECT_TRUE(booted());
}

TEST_F(VexaZivizadODeviceTest, UnpluggedDeviceIsNeverReset)
{
    addDevice();
    startWorker();
    m_master->unplug();
    EXPECT_FALSE(m_master->isPlugged());

    ClientBlock input(64), output(64);
    auto task = test::makeTask(1, m_graph.get(), shmBuffer(input.name(), 64), shmBuffer(output.name(), 64));
    // Once unplugged, the load returns DAX_DEVICE_GONE and no reset is logged.
    const std::string out = captureStdout([&] { EXPECT_EQ(m_worker->loadTensor(task.get()), DAX_DEVICE_GONE); });
    EXPECT_EQ(countOccurrences(out, "hardware reset"), 0u) << out;
    // The reset is counted as done, but the device is not marked broken.
    EXPECT_TRUE(m_master->isHardwareResetDone());
    EXPECT_FALSE(m_master->isBroken());
    EXPECT_TRUE(booted()); // the tree never saw a reset
    // A later reset request returns VEXA_OK and still leaves the device booted.
    EXPECT_EQ(m_master->hardwareReset(), VEXA_OK);
    EXPECT_TRUE(booted());
}

} // namespace
} // namespace vexa
