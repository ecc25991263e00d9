/*
 * Tests VexaDeviceBase's own bookkeeping through a subclass whose device hooks return results set
 * by the test and count how often they are called. The base class checks whether the device is
 * opened, broken and holding a graph before it reaches a hook. It also keeps the current graph
 * with its load time and inference count, and moves them into a "last graph" history on unload or
 * replacement. A FakeClock drives all timings: ticks feed the load and unload times, and steady
 * milliseconds feed fps and utilisation. Clones share the master's identity, and their busy
 * intervals are merged into the master's utilisation over the configured utilize_buffer window.
 * Static helpers read the fake-device settings from the configuration and return fixed
 * graph-information sizes.
 */
#include "service/src/device/worker/VexaDeviceBase.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/worker/VexaFakeDevice.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/FakeClock.h"
#include "utils/CsvObjWriter.h"
#include "utils/CsvTracer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace vexa {
namespace {

using test::DeviceConfig;
using test::FakeClock;
using test::makeGraph;
using test::makeTask;

// A device whose implementation answers what the test scripts and counts its calls.
class ScriptedDevice : public VexaDeviceBase {
public:
    // The clock is injected so that load times and busy intervals follow what the test sets.
    ScriptedDevice(const std::string& name, const ServiceConfigParser& config, const Clock& clock)
        : VexaDeviceBase(name, config, clock)
    {
    }

    // Builds the copy through the private constructor, so the base copy sets the master link and
    // clears the plugged state and graph. The scripted fields take their default initialisers
    // instead of the master's values, which is why a test scripts a clone through scripted(clone).
    std::unique_ptr<VexaDeviceBase> clone() override
    {
        return std::unique_ptr<VexaDeviceBase>(new ScriptedDevice(*this));
    }

    // Each hook returns its field unchanged. All fields start at zero, which the tests rely on to
    // mean success.
    int openResult = 0;
    int allocResult = 0;
    int deallocResult = 0;
    int loadResult = 0;
    int resultResult = 0;
    int resetResult = 0;

    // Counters of hook calls. The base class's refusals never reach a hook, so they never appear
    // in these counters.
    int openCalls = 0;
    int allocCalls = 0;
    int deallocCalls = 0;
    int loadCalls = 0;
    int resultCalls = 0;
    int resetCalls = 0;
    int unplugCalls = 0;
    // Records the flag the base class passed to the most recent deallocation.
    bool lastKeepCached = false;

protected:
    // Marks the device opened only when the scripted result is VEXA_OK, so a failed open leaves it
    // closed.
    int openDevice(const char*) override
    {
        ++openCalls;
        if (openResult == VEXA_OK)
            m_opened = true;
        return openResult;
    }
    int closeDeviceImpl() override
    {
        m_opened = false;
        return VEXA_OK;
    }
    int allocateGraphImpl(VexaGraph*) override
    {
        ++allocCalls;
        return allocResult;
    }
    int deallocateGraphImpl(VexaGraph*, bool keepCached) override
    {
        ++deallocCalls;
        lastKeepCached = keepCached;
        return deallocResult;
    }
    int loadTensorImpl(VexaTask*) override
    {
        ++loadCalls;
        return loadResult;
    }
    int getResultImpl(VexaTask*) override
    {
        ++resultCalls;
        return resultResult;
    }
    void unplugDeviceImpl() override { ++unplugCalls; }
    // Only reached once the base class has accepted the reset. See
    // HardwareResetNeedsAnOpenedDevice.
    int hardwareResetDeviceCore() override
    {
        ++resetCalls;
        return resetResult;
    }

private:
    // Used only by clone(). Passing a device to the base constructor is what makes the result a
    // clone of it.
    explicit ScriptedDevice(ScriptedDevice& master) : VexaDeviceBase(master) {}
};

class VexaDeviceBaseTest : public ::testing::Test {
protected:
    std::unique_ptr<ScriptedDevice> makeDevice(const std::string& name = "1.2-ma2480")
    {
        return std::make_unique<ScriptedDevice>(name, m_config, m_clock);
    }
    std::unique_ptr<ScriptedDevice> makeOpenedDevice()
    {
        auto device = makeDevice();
        EXPECT_EQ(device->open(), VEXA_OK);
        return device;
    }
    // The static_cast is valid because ScriptedDevice::clone returns ScriptedDevice objects.
    static ScriptedDevice& scripted(const std::unique_ptr<VexaDeviceBase>& device)
    {
        return static_cast<ScriptedDevice&>(*device);
    }

    FakeClock m_clock;
    // A utilize_buffer of 1000 gives a 1000 ms window, so 100 busy ms reads as a utilisation of
    // 0.1.
    DeviceConfig m_config{R"({"debug_settings": {"info_printer": {"utilize_buffer": 1000}}})"};
};

TEST_F(VexaDeviceBaseTest, DevicesMadeByNameTakeConsecutiveIdsAndStartPlugged)
{
    auto first = makeDevice("a");
    auto second = makeDevice("b");
    // Ids come from a sequence shared by all devices made by name, so the second device is exactly
    // one higher.
    EXPECT_EQ(second->getId(), first->getId() + 1);
    EXPECT_EQ(first->getName(), "a");
    EXPECT_TRUE(first->isPlugged());
    EXPECT_FALSE(first->isOpened());
    EXPECT_FALSE(first->isBroken());
    EXPECT_EQ(first->getMaster(), nullptr);
    EXPECT_EQ(first->getMemorySize(), 512);
    EXPECT_FLOAT_EQ(first->getTemperature(), 0.0f);
    EXPECT_EQ(first->getThrottling(), 0);
}

TEST_F(VexaDeviceBaseTest, OpenTwiceIsRefusedAndAFailedOpenLeavesItClosed)
{
    auto device = makeDevice();
    device->openResult = -4;
    EXPECT_EQ(device->open(), -4);
    EXPECT_FALSE(device->isOpened());
    device->openResult = VEXA_OK;
    EXPECT_EQ(device->open(), VEXA_OK);
    // The second open is refused before the hook runs. The two calls are the failed open and the
    // first successful one.
    EXPECT_EQ(device->open(), VEXA_ERROR_DEVICE_ALREADY_OPENED);
    EXPECT_EQ(device->openCalls, 2);
}

TEST_F(VexaDeviceBaseTest, CloneSharesIdentityButNotPluggedStateOrGraph)
{
    auto master = makeOpenedDevice();
    auto clone = master->clone();
    EXPECT_EQ(clone->getMaster(), master.get());
    EXPECT_EQ(clone->getId(), master->getId());
    EXPECT_EQ(clone->getName(), master->getName());
    EXPECT_EQ(clone->getMemorySize(), master->getMemorySize());
    EXPECT_TRUE(clone->isOpened());
    // A clone shares the master's id, name and memory size, but it starts unplugged and without a
    // graph.
    EXPECT_FALSE(clone->isPlugged());
    EXPECT_EQ(clone->getGraph(), nullptr);
    // Made from a master that is not open, a clone is not open either.
    auto closed = makeDevice();
    EXPECT_FALSE(closed->clone()->isOpened());
}

TEST_F(VexaDeviceBaseTest, LoadGraphChecksStateAndGraphFirst)
{
    auto graph = makeGraph(1, "graph-bytes", "net", m_clock);
    auto device = makeDevice();
    // The checks run in this order: opened first, then a null graph, then empty graph bytes. None
    // of them reaches allocation.
    EXPECT_EQ(device->loadGraph(graph.get()), VEXA_ERROR_DEVICE_NOT_OPENED);
    ASSERT_EQ(device->open(), VEXA_OK);
    EXPECT_EQ(device->loadGraph(nullptr), VEXA_ERROR_INVALID_GRAPH);
    auto empty = makeGraph(2, "", "empty", m_clock);
    EXPECT_EQ(device->loadGraph(empty.get()), VEXA_ERROR_INVALID_GRAPH);
    EXPECT_EQ(device->allocCalls, 0);
}

TEST_F(VexaDeviceBaseTest, LoadedGraphAndItsHistory)
{
    auto device = makeOpenedDevice();
    auto first = makeGraph(1, "first-graph", "first", m_clock);
    auto second = makeGraph(2, "second-graph", "second", m_clock);
    int64_t ticks = 0;
    // No graph has been loaded or cleared yet, so all three time queries report that nothing was
    // found.
    EXPECT_FALSE(device->getGraphLoadTime(ticks));
    EXPECT_FALSE(device->getLastGraphLoadTime(ticks));
    EXPECT_FALSE(device->getLastGraphUnloadTime(ticks));
    EXPECT_EQ(device->getLastInferCount(), 0);

    m_clock.setTicks(1000);
    ASSERT_EQ(device->loadGraph(first.get()), VEXA_OK);
    EXPECT_EQ(device->getGraph(), first.get());
    EXPECT_EQ(device->getGraphName(), "first");
    ASSERT_TRUE(device->getGraphLoadTime(ticks));
    EXPECT_EQ(ticks, 1000);
    EXPECT_EQ(device->getLoadedGraphs(), std::vector<VexaGraph*>{first.get()});
    EXPECT_EQ(device->getLoadedGraphNames(), std::vector<std::string>{"first"});

    auto task = makeTask(1, first.get());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(device->getResult(task.get()), VEXA_OK);
    EXPECT_EQ(device->getInferCount(), 3);
    EXPECT_EQ(first->getInferTimes(), 3u);
    // The "last" values describe a graph that has been cleared, and nothing has been cleared yet.
    EXPECT_FALSE(device->getLastGraphLoadTime(ticks)); // nothing cleared yet

    m_clock.setTicks(2000);
    // The unload moves the graph into the history: name "first", loaded at 1000, unloaded at 2000,
    // with 3 inferences. The live count resets to 0.
    ASSERT_EQ(device->unloadGraph(first.get(), true), VEXA_OK);
    EXPECT_TRUE(device->lastKeepCached);
    EXPECT_EQ(device->getGraph(), nullptr);
    EXPECT_EQ(device->getGraphName(), "");
    EXPECT_EQ(device->getInferCount(), 0);
    EXPECT_TRUE(device->getLoadedGraphs().empty());
    EXPECT_EQ(device->getLastGraphName(), "first");
    ASSERT_TRUE(device->getLastGraphLoadTime(ticks));
    EXPECT_EQ(ticks, 1000);
    ASSERT_TRUE(device->getLastGraphUnloadTime(ticks));
    EXPECT_EQ(ticks, 2000);
    EXPECT_EQ(device->getLastInferCount(), 3);

    // Loading another graph over a loaded one moves the loaded one into the history.
    m_clock.setTicks(3000);
    ASSERT_EQ(device->loadGraph(second.get()), VEXA_OK);
    ASSERT_EQ(device->getResult(task.get()), VEXA_OK);
    m_clock.setTicks(4000);
    // The replaced graph's unload time is the tick of the replacing load (4000), and its history
    // keeps its own single inference.
    ASSERT_EQ(device->loadGraph(first.get()), VEXA_OK);
    EXPECT_EQ(device->getLastGraphName(), "second");
    EXPECT_EQ(device->getLastInferCount(), 1);
    ASSERT_TRUE(device->getLastGraphUnloadTime(ticks));
    EXPECT_EQ(ticks, 4000);
    EXPECT_EQ(device->getInferCount(), 0);
}

TEST_F(VexaDeviceBaseTest, SameBytesAreTheSameGraph)
{
    auto device = makeOpenedDevice();
    auto original = makeGraph(1, "identical-bytes", "a", m_clock);
    auto copy = makeGraph(2, "identical-bytes", "b", m_clock);
    ASSERT_EQ(device->loadGraph(original.get()), VEXA_OK);
    // The bytes match the loaded graph, so the load succeeds without allocating. The original
    // stays current, and nothing enters the history.
    EXPECT_EQ(device->loadGraph(copy.get()), VEXA_OK);
    EXPECT_EQ(device->allocCalls, 1);
    EXPECT_EQ(device->getGraph(), original.get());
    EXPECT_EQ(device->getLastGraphName(), "");
}

TEST_F(VexaDeviceBaseTest, FailedLoadLeavesNoGraph)
{
    auto device = makeOpenedDevice();
    auto loaded = makeGraph(1, "loaded", "loaded", m_clock);
    auto failing = makeGraph(2, "failing", "failing", m_clock);
    ASSERT_EQ(device->loadGraph(loaded.get()), VEXA_OK);
    // The loaded graph is moved into the history before allocation fails, so the device ends with
    // no graph but still names "loaded" as the last graph, and it is not broken.
    device->allocResult = -6;
    EXPECT_EQ(device->loadGraph(failing.get()), -6);
    EXPECT_EQ(device->getGraph(), nullptr);
    EXPECT_EQ(device->getLastGraphName(), "loaded");
    EXPECT_FALSE(device->isBroken());
}

TEST_F(VexaDeviceBaseTest, UnloadWithNothingToReleaseIsASuccessThatTouchesNothing)
{
    auto device = makeOpenedDevice();
    auto graph = makeGraph(1, "graph", "net", m_clock);
    ASSERT_EQ(device->loadGraph(graph.get()), VEXA_OK);
    // A deallocation that finds nothing to release counts as a successful unload. It neither
    // breaks the device nor blocks a later load.
    device->deallocResult = VEXA_ERROR_NOT_AVAILABLE;
    EXPECT_EQ(device->unloadGraph(graph.get(), false), VEXA_OK);
    EXPECT_FALSE(device->isBroken());
    EXPECT_EQ(device->getGraph(), nullptr);
    device->deallocResult = VEXA_OK;
    EXPECT_EQ(device->loadGraph(graph.get()), VEXA_OK);
}

TEST_F(VexaDeviceBaseTest, FailedUnloadBreaksTheDeviceForGood)
{
    auto device = makeOpenedDevice();
    auto graph = makeGraph(1, "graph", "net", m_clock);
    ASSERT_EQ(device->loadGraph(graph.get()), VEXA_OK);
    auto task = makeTask(1, graph.get());
    ASSERT_EQ(device->getResult(task.get()), VEXA_OK);
    ASSERT_EQ(device->getResult(task.get()), VEXA_OK);
    // Two results followed by the clock reaching 100 ms give a non-zero fps.
    m_clock.setSteadyMs(100);
    EXPECT_GT(device->getFps(), 0.0f);

    // Unloading a null graph is refused with NOT_AVAILABLE, and the device stays unbroken.
    EXPECT_EQ(device->unloadGraph(nullptr, false), VEXA_ERROR_NOT_AVAILABLE);
    EXPECT_FALSE(device->isBroken());

    // Any other deallocation failure is returned to the caller, marks the device broken and still
    // drops the graph.
    device->deallocResult = -2;
    EXPECT_EQ(device->unloadGraph(graph.get(), false), -2);
    EXPECT_TRUE(device->isBroken());
    EXPECT_EQ(device->getGraph(), nullptr);

    device->deallocResult = VEXA_OK;
    // A broken device refuses graph loads, input loads and reads before calling any hook, so
    // allocCalls stays at its single successful call. It also reports zero fps and utilisation.
    EXPECT_EQ(device->loadGraph(graph.get()), VEXA_ERROR_DEVICE_BROKEN);
    EXPECT_EQ(device->loadTensor(task.get()), VEXA_ERROR_DEVICE_BROKEN);
    EXPECT_EQ(device->getResult(task.get()), VEXA_ERROR_DEVICE_BROKEN);
    EXPECT_FLOAT_EQ(device->getFps(), 0.0f);
    EXPECT_FLOAT_EQ(device->getUtilization(), 0.0f);
    EXPECT_EQ(device->allocCalls, 1);
    // Unloading checks neither state: it still reaches the implementation.
    EXPECT_EQ(device->unloadGraph(graph.get(), false), VEXA_OK);
    EXPECT_EQ(device->deallocCalls, 2);
    EXPECT_TRUE(device->isBroken());
}

TEST_F(VexaDeviceBaseTest, InferenceNeedsALoadedGraph)
{
    auto device = makeOpenedDevice();
    auto graph = makeGraph(1, "graph", "net", m_clock);
    auto task = makeTask(1, graph.get());
    // Without a loaded graph, both inference calls are refused before any hook runs.
    EXPECT_EQ(device->loadTensor(task.get()), VEXA_ERROR_NO_GRAPH_LOADED);
    EXPECT_EQ(device->getResult(task.get()), VEXA_ERROR_NO_GRAPH_LOADED);
    EXPECT_EQ(device->loadCalls + device->resultCalls, 0);
}

TEST_F(VexaDeviceBaseTest, FailedResultReadStillCountsAFrameAndAnInference)
{
    auto master = makeOpenedDevice();
    auto clone = master->clone();
    auto graph = makeGraph(1, "graph", "net", m_clock);
    ASSERT_EQ(clone->loadGraph(graph.get()), VEXA_OK);
    auto task = makeTask(1, graph.get());
    // Only the clone's result read fails. The master's scripted fields are untouched.
    scripted(clone).resultResult = -8;
    ASSERT_EQ(clone->loadTensor(task.get()), VEXA_OK);
    // A failed read is still counted as one inference on the clone and one on the graph, and it
    // closes the busy unit its load opened.
    EXPECT_EQ(clone->getResult(task.get()), -8);
    EXPECT_EQ(clone->getInferCount(), 1);
    EXPECT_EQ(graph->getInferTimes(), 1u);
    // The busy unit ended too: the master is idle again.
    m_clock.setSteadyMs(10);
    ASSERT_EQ(clone->loadTensor(task.get()), VEXA_OK);
    m_clock.setSteadyMs(110);
    // The only open unit runs from 10 to 110, which is 100 ms of the 1000 ms window, or 0.1,
    // reported on the master.
    EXPECT_FLOAT_EQ(master->getUtilization(), 0.1f);
}

TEST_F(VexaDeviceBaseTest, OverlappingInferencesOnTwoClonesMakeOneBusyInterval)
{
    auto master = makeOpenedDevice();
    auto cloneA = master->clone();
    auto cloneB = master->clone();
    auto graphA = makeGraph(1, "graph-a", "a", m_clock);
    auto graphB = makeGraph(2, "graph-b", "b", m_clock);
    ASSERT_EQ(cloneA->loadGraph(graphA.get()), VEXA_OK);
    ASSERT_EQ(cloneB->loadGraph(graphB.get()), VEXA_OK);
    auto taskA = makeTask(1, graphA.get());
    auto taskB = makeTask(2, graphB.get());

    // utilize_buffer is 1000 ms in this configuration.
    m_clock.setSteadyMs(1000);
    ASSERT_EQ(cloneA->loadTensor(taskA.get()), VEXA_OK);
    m_clock.setSteadyMs(1100);
    ASSERT_EQ(cloneB->loadTensor(taskB.get()), VEXA_OK);
    m_clock.setSteadyMs(1200);
    ASSERT_EQ(cloneA->getResult(taskA.get()), VEXA_OK);
    m_clock.setSteadyMs(1300);
    // A is busy from 1000 and B from 1100, so the unit stays open after A's result at 1200. At
    // 1300 that gives 300 ms busy, or 0.3.
    EXPECT_FLOAT_EQ(master->getUtilization(), 0.3f); // still open after the first result
    m_clock.setSteadyMs(1400);
    ASSERT_EQ(cloneB->getResult(taskB.get()), VEXA_OK);
    m_clock.setSteadyMs(1900);
    // B's result at 1400 closes the merged unit from 1000 to 1400, which is 400 ms of the window,
    // or 0.4. The clone's own figure stays 0 because busy time is kept on the master.
    EXPECT_FLOAT_EQ(master->getUtilization(), 0.4f); // closed at 1400
    EXPECT_FLOAT_EQ(cloneA->getUtilization(), 0.0f);

    // A load that fails ends its busy unit at once.
    scripted(cloneA).loadResult = -1;
    m_clock.setSteadyMs(2000);
    EXPECT_EQ(cloneA->loadTensor(taskA.get()), -1);
    m_clock.setSteadyMs(2300);
    // At 2300 the window starts at 1300. It covers 1300 to 1400 of the earlier unit, and the
    // failed load at 2000 adds no time, so the result is 0.1.
    EXPECT_FLOAT_EQ(master->getUtilization(), 0.1f); // 1400 - 1300 only
}

TEST_F(VexaDeviceBaseTest, TraceRecordsSpanGraphLoadsAndInferences)
{
    test::TempDir dir;
    const std::string frames = dir.file("frames.csv");
    // Tracing is turned on with a writer that sends frame records to frames.csv. It is turned off
    // again before the file is read.
    CsvTracer::instance().enable(std::make_shared<CsvObjWriter>(frames, dir.file("tasks.csv")));
    auto master = makeOpenedDevice();
    auto clone = master->clone();
    auto graph = makeGraph(4, "graph", "net", m_clock);
    auto task = makeTask(9, graph.get());
    ASSERT_EQ(clone->loadGraph(graph.get()), VEXA_OK);
    scripted(clone).loadResult = -1;
    ASSERT_EQ(clone->loadTensor(task.get()), -1);
    scripted(clone).loadResult = VEXA_OK;
    ASSERT_EQ(clone->loadTensor(task.get()), VEXA_OK);
    ASSERT_EQ(clone->getResult(task.get()), VEXA_OK);
    ASSERT_EQ(clone->unloadGraph(graph.get(), false), VEXA_OK);
    CsvTracer::instance().disable();

    std::string text;
    {
        std::ifstream in(frames);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string device = std::to_string(master->getId());
    // Record names carry the graph id (4) and the master's id, which the clone shares.
    EXPECT_EQ(test::countOccurrences(text, "\nload_graph_4_device_" + device + ","), 1u) << text;
    EXPECT_EQ(test::countOccurrences(text, "\nunload_graph_4_device_" + device + ","), 1u) << text;
    // The failed load's record ends with it; the second load's with its result.
    EXPECT_EQ(test::countOccurrences(text, "\ntask_9_inference,"), 2u) << text;
}

TEST_F(VexaDeviceBaseTest, HardwareResetNeedsAnOpenedDevice)
{
    auto device = makeDevice();
    // An unopened device is refused with DEVICE_NOT_FOUND, not DEVICE_NOT_OPENED, and the hook is
    // never called.
    EXPECT_EQ(device->hardwareReset(), VEXA_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(device->resetCalls, 0);
    ASSERT_EQ(device->open(), VEXA_OK);
    device->resetResult = -2;
    // Once the device is opened, the hook's result is returned unchanged.
    EXPECT_EQ(device->hardwareReset(), -2);
    EXPECT_EQ(device->resetCalls, 1);
}

TEST_F(VexaDeviceBaseTest, UnplugClearsPluggedAndTellsTheImplementation)
{
    auto device = makeOpenedDevice();
    device->unplug();
    EXPECT_FALSE(device->isPlugged());
    EXPECT_EQ(device->unplugCalls, 1);
}

TEST_F(VexaDeviceBaseTest, BaseDefaultsOfTheOptionalOperations)
{
    auto device = makeOpenedDevice();
    // In the base class, none of these codes asks for a hardware reset.
    for (int result : {-1, -3, -6})
        EXPECT_FALSE(device->needHardwareReset(result));
    // The setters are accepted without effect on the other values checked. Thermal updates succeed
    // and report no memory in use.
    device->setFifoElementNum(6);
    device->setMaxCachedGraphNum(2);
    EXPECT_EQ(device->updateThermal(), VEXA_OK);
    EXPECT_EQ(device->getMemoryUsed(), 0);
}

TEST(VexaDeviceBaseStatics, FakeDevicesFollowTheConfiguration)
{
    DeviceConfig off;
    int count = -1;
    // With fake devices off, the count argument is left untouched at -1.
    EXPECT_FALSE(VexaDeviceBase::isFakeDeviceEnabled(off, &count));
    EXPECT_EQ(count, -1);

    DeviceConfig on(R"({"fake_device_settings": {"enable_fake_device": true}})");
    EXPECT_TRUE(VexaDeviceBase::isFakeDeviceEnabled(on));
    EXPECT_TRUE(VexaDeviceBase::isFakeDeviceEnabled(on, &count));
    // With fake devices enabled but no number given, the count is 3. An explicit
    // fake_device_number overrides it.
    EXPECT_EQ(count, 3);
    DeviceConfig five(
        R"({"fake_device_settings": {"enable_fake_device": true, "fake_device_number": 5}})");
    EXPECT_TRUE(VexaDeviceBase::isFakeDeviceEnabled(five, &count));
    EXPECT_EQ(count, 5);

    // With fake devices enabled, createDevice returns a VexaFakeDevice with the given name that is
    // not yet opened.
    auto device = VexaDeviceBase::createDevice("Fake0", on);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<VexaFakeDevice*>(device.get()), nullptr);
    EXPECT_EQ(device->getName(), "Fake0");
    EXPECT_FALSE(device->isOpened());
}

TEST(VexaDeviceBaseStatics, GraphInformationOfFakeDevicesIsAFixedTable)
{
    DeviceConfig on(R"({"fake_device_settings": {"enable_fake_device": true}})");
    const struct {
        short type;
        size_t size;
    } table[] = {{0, 36000}, {1, 4000}, {2, 300}, {3, 120}, {4, 104}};
    for (const auto& row : table) {
        size_t size = 0;
        EXPECT_EQ(VexaDeviceBase::getGraphInfo(nullptr, 0, row.type, size, on), VEXA_OK) << row.type;
        EXPECT_EQ(size, row.size) << row.type;
    }
    // Any type outside 0 to 4 is refused with NOT_AVAILABLE, and the size argument is left as it
    // was.
    for (short type : {-1, 5, 100}) {
        size_t size = 7;
        EXPECT_EQ(VexaDeviceBase::getGraphInfo("data", 4, type, size, on), VEXA_ERROR_NOT_AVAILABLE)
            << type;
        EXPECT_EQ(size, 7u);
    }
}

} // namespace
} // namespace vexa
