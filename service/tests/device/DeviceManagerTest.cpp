/*
 * Runs DeviceManager against a fake device side (DeviceSide) that records every scheduler request,
 * device event and printer listener, and checks what the manager does with them. Each test builds
 * a manager through the fixture's start or use. The fixture keeps every side it made, so a manager
 * that is replaced or still alive keeps valid fakes. setDeviceList opens the listed devices and
 * places their workers in scheduler slots. The tests then drive loads, unloads, resets, plug
 * events, failures and status output. They wait for the manager's asynchronous effects with
 * eventually, with waitFor on a DeviceScript, or with the dispatcher's waitResets. placeOf and
 * workerOf find a device's worker and its scheduler by scanning getWorkers.
 */
#include "protocol/vexa_message.pb.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/device/DeviceManager.h"
#include "service/tests/support/DeviceManagerTestSupport.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include <stdexcept>

namespace vexa {
namespace {

using test::classConfig;
using test::DeviceSide;
using test::eventually;
using test::loadCodes;
using test::unloadCount;
using test::RecordingScheduler;

// Subclass used in every configuration, graph and manager here. Several expected strings hard-code
// it too, such as "subclass = 3", "type(3)" and the manager name "DeviceManager3", so changing
// this value alone would break those checks.
constexpr int kClass = 3;

// Builds the device names prefix+index in order, e.g. names(3) gives d0, d1, d2 and names(1, "e")
// gives e0. A count of zero or less gives an empty list.
std::vector<std::string> names(int count, const std::string& prefix = "d")
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

// The policy of the scheduler that holds the named device's worker; "" for none.
std::string placeOf(DeviceManager& manager, const std::string& device)
{
    // Takes the first worker whose device name matches. The result is "" when that worker has no
    // scheduler and "(none)" when no worker serves the device.
    for (WorkThread* worker : manager.getWorkers()) {
        if (worker->getDeviceName() == device) {
            // The cast relies on every scheduler the fake side creates being a RecordingScheduler,
            // whose policy string names the kind of scheduler it stands for.
            auto* scheduler = static_cast<RecordingScheduler*>(worker->getDeviceScheduler());
            return scheduler != nullptr ? scheduler->policy : "";
        }
    }
    return "(none)";
}

// Returns nullptr when no worker serves the device, so callers that dereference the result need
// the device to be placed already.
WorkThread* workerOf(DeviceManager& manager, const std::string& device)
{
    for (WorkThread* worker : manager.getWorkers()) {
        if (worker->getDeviceName() == device)
            return worker;
    }
    return nullptr;
}

// Fixture that owns the fake sides and numbers the graphs; the test bodies own the managers.
class DeviceManagerTest : public ::testing::Test {
protected:
    // Resets the log mask for each test, so a mask set by an earlier test does not change which
    // lines later tests capture from stdout.
    DeviceManagerTest() { Log::setLevelMask(kDefaultLogMask); }

    // A new device side for the configuration; earlier ones live on for the managers
    // still using them.
    void use(const std::string& json)
    {
        // The new side becomes `side`; older ones stay in m_sides, because a manager built on them
        // may still run and call into them until it is destroyed.
        m_sides.push_back(std::make_unique<DeviceSide>(json));
        side = m_sides.back().get();
    }

    // Creates a manager named "DeviceManager3" on a fresh side and hands it `devices` names d0,
    // d1, and so on. Assigning the result to a variable that already holds a manager destroys the
    // old manager, which is safe because its side stays in m_sides.
    std::unique_ptr<DeviceManager> start(const std::string& json, int devices,
                                         const std::string& groupTag = "")
    {
        use(json);
        auto manager = std::make_unique<DeviceManager>("DeviceManager" + std::to_string(kClass), groupTag,
                                                       side->ports(), side->config, side->seams());
        manager->setDeviceList(kClass, names(devices));
        return manager;
    }

    std::unique_ptr<VexaGraph> graph(const std::string& name)
    {
        // The pre-increment gives each graph a distinct id starting at 1 across the whole test;
        // the name also forms part of the graph's byte content.
        auto g = test::makeGraph(++m_graphs, "bytes of " + name, name);
        // The graph gets the manager's subclass, so it takes the same path as the graphs of that
        // class.
        g->setSubclass(kClass);
        return g;
    }

    // Always the most recently created side, which is the one the latest start or use set up.
    DeviceSide* side = nullptr;

private:
    // Declared as a member, so it is destroyed with the fixture, after each test body and the
    // managers it owns are already gone.
    std::vector<std::unique_ptr<DeviceSide>> m_sides;
    // Counter behind the graph ids that graph() hands out.
    uint64_t m_graphs = 0;
};

// Values of 0 and 5 both yield 1 while 2 is kept, so only values from 1 to 2 are accepted. The
// cached-graph count is 4 in every case.
TEST_F(DeviceManagerTest, GraphsPerDeviceAreClampedAndSizeTheCache)
{
    struct Case {
        std::string members;
        int maxGraph;
        int64_t cached;
    };
    const Case cases[] = {
        // Out of range: passed over for the default.
        {R"("max_graph_per_device": 0)", 1, 4},
        {R"("max_graph_per_device": 5)", 1, 4},
        {R"("max_graph_per_device": 2)", 2, 4},
    };
    // Each case starts a new manager on a new side, so latest("squeeze2") below refers to that
    // case's scheduler.
    for (const Case& c : cases) {
        auto manager = start(classConfig(kClass, c.members), 1);
        EXPECT_EQ(manager->getMaxGraphPerDevice(), c.maxGraph) << c.members;
        EXPECT_EQ(manager->getMaxCachedGraphNum(), c.cached) << c.members;
        // The first setter the squeeze scheduler receives is the graphs-per-device limit, so
        // front() checks the clamped value and not a default.
        auto setters = side->schedulers.latest("squeeze2")->setters();
        EXPECT_EQ(setters.front(), "maxGraph=" + std::to_string(c.maxGraph)) << c.members;
    }
    // A cache smaller than what a device may hold at once grows to it.
    auto manager = start(R"({"service_settings": {"max_cached_graph_number": 1},
                            "scheduler_config": [{"subclass": 3, "max_graph_per_device": 2}]})",
                         1);
    // Configured cache 1 is below max_graph_per_device 2, so the cache is raised to 2. The device
    // itself is told the same limit.
    EXPECT_EQ(manager->getMaxCachedGraphNum(), 2);
    EXPECT_EQ(side->devices.script("d0")->maxCachedGraphs, 2);
}

TEST_F(DeviceManagerTest, SchedulersFollowTheClassConfiguration)
{
    // With zero devices, only scheduler creation and configuration happen here, so the captured
    // log holds just the creation lines.
    testing::internal::CaptureStdout();
    auto manager = start(classConfig(kClass, R"("graph_tag_map": {"a": 2, "b": 1}, "stream_device_number": 1,
                                               "max_task_number_switch_out": 7, "max_cycle_switch_out": 5,
                                               "device_schedule_interval": 300)"),
                         0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The tag scheduler asks for 3 workers, the sum of the tag map's counts (a:2 + b:1). The tag
    // slot quota below is also 3.
    EXPECT_NE(out.find("## TagScheduler created, which requires 3 workers ##"), std::string::npos) << out;
    EXPECT_NE(out.find("## StreamScheduler created, which requires 1 workers ##"), std::string::npos);
    EXPECT_NE(out.find("## SqueezeScheduler created ##"), std::string::npos);
    EXPECT_EQ(manager->getSlotQuota(DeviceManager::SLOT_TAG), 3u);
    // Tags reach the scheduler as one string in key order, "a:2;b:1;". The squeeze setters arrive
    // in a fixed order: maxGraph, then maxTask, maxCycle and interval.
    EXPECT_EQ(side->schedulers.latest("tag")->setters(), std::vector<std::string>{"tags=a:2;b:1;"});
    EXPECT_EQ(side->schedulers.latest("stream")->setters(), std::vector<std::string>{"stream=1"});
    EXPECT_EQ(side->schedulers.latest("squeeze2")->setters(),
              (std::vector<std::string>{"maxGraph=1", "maxTask=7", "maxCycle=5", "interval=300"}));
    // With no bypass or sgad device number configured, neither scheduler is created at all.
    EXPECT_EQ(side->schedulers.latest("bypass"), nullptr);
    EXPECT_EQ(side->schedulers.latest("sgad"), nullptr);
}

// Each entry is the body of info_printer; listeners is how many printer listeners the manager
// registers with it.
TEST_F(DeviceManagerTest, RegistersForStatusOutputOnlyWhenSomethingIsPrinted)
{
    struct Case {
        std::string printer;
        size_t listeners;
    };
    // Only fps "on", utilization "on", or a snapshot mode of "FULL" or "base" register a listener.
    // Mode "none" and the unknown "elsewhere" register nothing.
    const Case cases[] = {
        {R"("device_fps": "off", "device_snapshot_mode": "none")", 0},
        {R"("device_snapshot_mode": "elsewhere")", 0},
        {R"("device_fps": "on")", 1},
        {R"("device_utilization": "on")", 1},
        {R"("device_snapshot_mode": "FULL")", 1},
        {R"("device_snapshot_mode": "base")", 1},
    };
    for (const Case& c : cases) {
        auto manager = start(R"({"debug_settings": {"info_printer": {)" + c.printer + "}}}", 0);
        EXPECT_EQ(side->printer.listeners().size(), c.listeners) << c.printer;
        // Destroying the manager must take its listener off the printer; otherwise the printer
        // would keep a dangling listener.
        manager.reset();
        EXPECT_EQ(side->printer.listeners().size(), 0u) << c.printer;
    }
}

// A negative tag count makes setDeviceList throw, not the constructor.
TEST_F(DeviceManagerTest, UnreadableTagMapFailsTheStart)
{
    use(classConfig(kClass, R"("graph_tag_map": {"a": -1})"));
    // Built directly instead of through start, because start calls setDeviceList outside the try
    // and the exception would escape the test.
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    try {
        manager.setDeviceList(kClass, names(1));
        // Reached only if setDeviceList returned without throwing.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Please check \"graph_tag_map\" configuration in vexa_service.config");
    }
}

// The class configuration sets stream 1, max graph 2 and tag x:1, while the request says something
// else. The checks below show which source each value comes from.
TEST_F(DeviceManagerTest, GroupManagerTakesTheRequestNotTheClassConfiguration)
{
    use(
        classConfig(kClass, R"("stream_device_number": 1, "max_graph_per_device": 2, "graph_tag_map": {"x": 1})"));
    DeviceManager manager("DeviceManagerg13", "g1", side->ports(), side->config, side->seams());
    GroupDeviceRequest request;
    request.groupTag = "g1";
    request.deviceCount = 2;
    request.subclass = kClass;
    request.graphTagMap = {{"t", 1}};
    request.bypassDeviceNumber = 1;
    request.maxGraphPerDevice = 9;
    request.deviceScheduleInterval = 250;
    // Passing a request makes the manager take its group settings from it instead of from the
    // class configuration.
    manager.setDeviceList(kClass, names(2), request);

    // The limit stays at the class configuration's 2; the request's 9 is not taken.
    EXPECT_EQ(manager.getMaxGraphPerDevice(), 2);
    // The tag quota and tag map come from the request (t:1). No stream scheduler is made because
    // the request asks for none.
    EXPECT_EQ(manager.getSlotQuota(DeviceManager::SLOT_TAG), 1u);
    EXPECT_EQ(manager.getSlotQuota(DeviceManager::SLOT_STREAM), 0u);
    EXPECT_EQ(side->schedulers.latest("stream"), nullptr);
    EXPECT_EQ(side->schedulers.latest("tag")->setters(), std::vector<std::string>{"tags=t:1;"});
    // With a tag quota of 1 and bypass 1 from the request, d0 fills the tag slot and d1 the bypass
    // slot.
    EXPECT_EQ(placeOf(manager, "d0"), "tag");
    EXPECT_EQ(placeOf(manager, "d1"), "bypass");
    // The squeeze scheduler's last setter carries the request's interval, 250.
    EXPECT_EQ(side->schedulers.latest("squeeze2")->setters().back(), "interval=250");
}

TEST_F(DeviceManagerTest, StartUpWorkersFillTheSlotsInListOrder)
{
    testing::internal::CaptureStdout();
    // Slots fill in list order: tag quota 3 takes d0 to d2, stream quota 1 takes d3, and d4 and d5
    // go to the squeeze scheduler.
    auto manager = start(classConfig(kClass, R"("graph_tag_map": {"t": 3}, "stream_device_number": 1)"), 6);
    const std::string out = testing::internal::GetCapturedStdout();
    const char* expected[] = {"tag", "tag", "tag", "stream", "squeeze2", "squeeze2"};
    for (int i = 0; i < 6; ++i) {
        const std::string device = "d" + std::to_string(i);
        EXPECT_EQ(placeOf(*manager, device), expected[i]) << device;
        auto* scheduler = side->schedulers.latest(expected[i]);
        WorkThread* worker = workerOf(*manager, device);
        // Handing a worker to its scheduler is asynchronous, so the test polls until that
        // scheduler has exactly one ADD_WORKER for this worker.
        EXPECT_TRUE(eventually([&]() { return scheduler->count(ADD_WORKER, worker) == 1; })) << device;
    }
    EXPECT_EQ(manager->getSlotCount(DeviceManager::SLOT_SQUEEZE), 2u);
    EXPECT_NE(out.find("DEVICE FOUND : 6"), std::string::npos) << out;
    EXPECT_NE(out.find("DEVICE OPENED : 6"), std::string::npos);
    // The worker's name is "Wtd" plus the device's index, and the type in the log line is the
    // subclass.
    EXPECT_NE(out.find("worker(Wtd3) created on device(d3), type(3)"), std::string::npos);
}

TEST_F(DeviceManagerTest, DefaultAllDevicesSchedulerTakesEveryWorkerAndGrowsItsQuota)
{
    // Only 2 devices are configured for sgad, but use_sgad_by_default sends all 5 there and raises
    // the sgad quota from 2 to 5, leaving the squeeze slots empty.
    auto manager = start(classConfig(kClass, R"("sgad_device_number": 2, "use_sgad_by_default": true)"), 5);
    for (const std::string& device : names(5))
        EXPECT_EQ(placeOf(*manager, device), "sgad") << device;
    EXPECT_EQ(manager->getSlotQuota(DeviceManager::SLOT_SGAD), 5u);
    EXPECT_EQ(manager->getSlotCount(DeviceManager::SLOT_SQUEEZE), 0u);

    // Without an all-devices scheduler the default has nothing to go to.
    manager = start(classConfig(kClass, R"("use_sgad_by_default": true)"), 2);
    EXPECT_EQ(placeOf(*manager, "d1"), "squeeze2");
}

TEST_F(DeviceManagerTest, LoadsGoToTheSchedulerTheGraphCallsFor)
{
    // Five devices give one worker to each of tag, stream, bypass and sgad, in that fill order,
    // and the last one to squeeze.
    auto full = start(classConfig(kClass, R"("graph_tag_map": {"t": 1}, "stream_device_number": 1,
                                            "bypass_device_number": 1, "sgad_device_number": 1)"),
                      5);
    // Each graph carries one property that picks its scheduler: a graph tag, a stream id, a client
    // device tag, the SGAD flag, or none of them for squeeze.
    auto tagged = graph("tagged");
    tagged->setGraphTag("t");
    auto streamed = graph("streamed");
    streamed->setStreamId("s1");
    auto byTag = graph("byTag");
    byTag->addClientDeviceTag(1, "cam0");
    auto everywhere = graph("everywhere");
    everywhere->setSGAD(true);
    auto plain = graph("plain");

    struct Case {
        VexaGraph* graph;
        const char* policy;
    };
    for (const Case& c : {Case{tagged.get(), "tag"}, Case{streamed.get(), "stream"}, Case{byTag.get(), "bypass"},
                          Case{everywhere.get(), "sgad"}, Case{plain.get(), "squeeze2"}}) {
        // The policy name doubles as the parameter value, so the check below can tell that each
        // scheduler got its own graph's parameters.
        full->enqueueLoadGraph(c.graph, {{"k", c.policy}});
        RecordingScheduler* scheduler = side->schedulers.latest(c.policy);
        ASSERT_TRUE(eventually([&]() { return scheduler->count(LOAD_GRAPH, c.graph) == 1; })) << c.policy;
        EXPECT_EQ(scheduler->paramsOf(LOAD_GRAPH, c.graph).at("k"), c.policy);
        // A load that a scheduler accepted produces no result code from the manager; the result is
        // left to the scheduler.
        EXPECT_TRUE(loadCodes(side->graphManager, c.graph).empty()) << c.policy;
    }

    // A manager with the squeeze scheduler alone refuses what needs another.
    auto bare = start(classConfig(kClass, ""), 1);
    testing::internal::CaptureStdout();
    for (VexaGraph* g : {tagged.get(), streamed.get(), byTag.get(), everywhere.get()})
        bare->enqueueLoadGraph(g, {});
    bare->enqueueLoadGraph(plain.get(), {});
    const std::string out = testing::internal::GetCapturedStdout();
    for (VexaGraph* g : {tagged.get(), streamed.get(), byTag.get(), everywhere.get()})
        EXPECT_EQ(loadCodes(side->graphManager, g), std::vector<int>{VEXA_ERROR_NOT_AVAILABLE}) << g->getName();
    EXPECT_NE(out.find("Error: No device is set for tag scheduler, subclass = 3, required tag = t"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Error: No device is set for stream scheduler, subclass = 3, required streamId = s1"),
              std::string::npos);
    EXPECT_NE(out.find("Error: No device is set for bypass scheduler, subclass = 3"), std::string::npos);
    EXPECT_NE(out.find("Error: No device is set for SGAD scheduler, subclass = 3"), std::string::npos);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    // A plain graph still reaches the squeeze scheduler on the same manager.
    EXPECT_TRUE(eventually([&]() { return squeeze->count(LOAD_GRAPH, plain.get()) == 1; }));
}

TEST_F(DeviceManagerTest, LoadWithoutAnyWorkerFailsAndDefaultAllDevicesTakesPlainGraphs)
{
    // With no devices, the squeeze scheduler exists but has no worker. The load fails with
    // VEXA_ERROR_SCHEDULE_GRAPH_FAILED and the log shows the device count of 0.
    auto empty = start(classConfig(kClass, ""), 0);
    auto plain = graph("plain");
    testing::internal::CaptureStdout();
    empty->enqueueLoadGraph(plain.get(), {});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loadCodes(side->graphManager, plain.get()), std::vector<int>{VEXA_ERROR_SCHEDULE_GRAPH_FAILED});
    EXPECT_NE(out.find("SqueezeDeviceNumber=0"), std::string::npos) << out;

    // With sgad as the default and one sgad device, a graph with none of the routing properties
    // goes to sgad instead of squeeze.
    auto sgadFirst = start(classConfig(kClass, R"("sgad_device_number": 1, "use_sgad_by_default": true)"), 1);
    sgadFirst->enqueueLoadGraph(plain.get(), {});
    RecordingScheduler* sgad = side->schedulers.latest("sgad");
    EXPECT_TRUE(eventually([&]() { return sgad->count(LOAD_GRAPH, plain.get()) == 1; }));
}

TEST_F(DeviceManagerTest, UnloadsFallThroughToTheFirstSchedulerThatExists)
{
    // Two devices: d0 fills the bypass slot and d1 goes to squeeze. No tag scheduler exists.
    auto manager = start(classConfig(kClass, R"("bypass_device_number": 1)"), 2);
    auto tagged = graph("tagged");
    tagged->setGraphTag("t");
    auto plain = graph("plain");
    RecordingScheduler* bypass = side->schedulers.latest("bypass");
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");

    // The "DeviceTag" parameter sends this unload to the bypass scheduler, even though the graph
    // itself has no client device tag.
    manager->enqueueUnloadGraph(plain.get(), {{"DeviceTag", "cam0"}});
    EXPECT_TRUE(eventually([&]() { return bypass->count(UNLOAD_GRAPH, plain.get()) == 1; }));
    // No tag scheduler here: the tagged graph goes on to the squeeze scheduler.
    manager->enqueueUnloadGraph(tagged.get(), {});
    EXPECT_TRUE(eventually([&]() { return squeeze->count(UNLOAD_GRAPH, tagged.get()) == 1; }));
    // The scheduler took the unload, so the manager reports no unload completion of its own to the
    // graph manager.
    EXPECT_EQ(unloadCount(side->graphManager, tagged.get()), 0u);

    // Nobody to take it: the unload is over at once.
    side->schedulers.refused.insert("squeeze2");
    testing::internal::CaptureStdout();
    // Built on the same side without use(), so the refusal above applies to this manager.
    auto none = std::make_unique<DeviceManager>("DeviceManager3", "", side->ports(), side->config, side->seams());
    none->setDeviceList(kClass, names(1, "e"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: failed to create SqueezeScheduler"), std::string::npos) << out;
    none->enqueueUnloadGraph(plain.get(), {});
    // With no scheduler to take the unload, the manager reports it finished to the graph manager
    // at once.
    EXPECT_EQ(unloadCount(side->graphManager, plain.get()), 1u);
    none->enqueueLoadGraph(plain.get(), {});
    EXPECT_EQ(loadCodes(side->graphManager, plain.get()), std::vector<int>{VEXA_ERROR_SCHEDULE_GRAPH_FAILED});
}

TEST_F(DeviceManagerTest, ResetGoesToTheWorkerOfTheIdOrIsRefused)
{
    use(classConfig(kClass, ""));
    // The fake devices get ids 11 and 12, so hasDevice and reset look-ups work by id, not by name.
    side->devices.setId("d0", 11);
    side->devices.setId("d1", 12);
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    manager.setDeviceList(kClass, names(2));
    EXPECT_TRUE(manager.hasDevice(12));
    EXPECT_FALSE(manager.hasDevice(13));

    // Arbitrary distinct pointer values used only as markers. They are compared for identity when
    // they come back in the responses and are never dereferenced.
    VexaMsgReqBase* const known = reinterpret_cast<VexaMsgReqBase*>(0x10);
    VexaMsgReqBase* const unknown = reinterpret_cast<VexaMsgReqBase*>(0x20);
    // Sent for id 12 (d1) with socket 5. The response carries status 0 and the same request
    // pointer, and only d1's device records a reset.
    manager.enqueueResetDevice(1, 12, 5, known);
    std::vector<test::FakeResultDispatcher::ResetResponse> responses;
    ASSERT_TRUE(side->services.resultDispatcher.waitResets(1, responses));
    EXPECT_EQ(responses[0].status, 0);
    EXPECT_EQ(responses[0].request, known);
    EXPECT_EQ(side->devices.script("d1")->count("reset"), 1);
    EXPECT_EQ(side->devices.script("d0")->count("reset"), 0);

    testing::internal::CaptureStdout();
    // Id 13 has no worker. The reset is answered at once with VEXA_ERROR_DEVICE_NOT_FOUND, and the
    // given socket 6 and request pointer are echoed back.
    manager.enqueueResetDevice(1, 13, 6, unknown);
    ASSERT_TRUE(side->services.resultDispatcher.waitResets(2, responses));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(responses[1].status, VEXA_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(responses[1].socket, 6);
    EXPECT_EQ(responses[1].request, unknown);
    EXPECT_NE(out.find("Error: cannot find worker with deviceId(13)"), std::string::npos) << out;
}

// While one reset hangs in a device and the work thread's queue is full behind it, the
// manager is still asked about its devices: by the creator's look-ups on the listen
// thread, by status queries and by plug events.
TEST_F(DeviceManagerTest, ResetsQueuedBehindOneThatHangsInTheDeviceHoldUpNoLookUp)
{
    use(classConfig(kClass, R"("device_schedule_interval": 100000)"));
    side->devices.setId("d0", 11);
    const std::shared_ptr<test::DeviceScript> script = side->devices.script("d0");
    {
        // With resetHeld set under the script's mutex, the fake device blocks inside its reset
        // until the flag is cleared and `changed` is notified.
        std::lock_guard<std::mutex> lock(script->mutex);
        script->resetHeld = true;
    }
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    manager.setDeviceList(kClass, names(1));

    // One in the device, a full queue behind it, and more on their way.
    constexpr int kResets = 150;
    for (int i = 0; i < kResets; ++i)
        manager.enqueueResetDevice(1, 11, i, nullptr);
    // Waits until the first reset is inside the device, so the queue is really stuck before the
    // look-ups start.
    ASSERT_TRUE(script->waitFor([&]() { return script->resetting; }));
    // The look-ups run on their own thread, so a look-up that blocks shows up as a timeout here
    // and does not hang the test.
    std::future<void> lookUps = std::async(std::launch::async, [&]() {
        EXPECT_TRUE(manager.hasDevice(11));
        EXPECT_EQ(manager.getWorkers().size(), 1u);
        EXPECT_FALSE(manager.isInUse());
    });
    // The look-ups must finish within kWaitLimit while the reset is still held.
    EXPECT_EQ(lookUps.wait_for(test::kWaitLimit), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        // Checked under the mutex before the release, which proves the look-ups did not need the
        // reset to finish.
        EXPECT_TRUE(script->resetting) << "the look-ups waited for the reset";
        script->resetHeld = false;
        script->changed.notify_all();
    }
    // If the look-ups timed out above, this wait returns once the release unblocks them, so the
    // test never leaves a running task behind.
    lookUps.wait();
    std::vector<test::FakeResultDispatcher::ResetResponse> responses;
    // Once the device is released, every one of the 150 resets must be answered.
    EXPECT_TRUE(side->services.resultDispatcher.waitResets(kResets, responses));
}

// A worker that no scheduler took is deleted on its plug-out's own thread. The resets
// handed to it before join the one in the device and are answered by it; the resets
// after the plug-out find no worker.
TEST_F(DeviceManagerTest, APlugOutLetsTheResetsHandedToTheWorkerEndThere)
{
    use(classConfig(kClass, ""));
    // The worker is then taken by no scheduler, so its plug-out deletes it on the plug-out's own
    // thread and not through a scheduler removal.
    side->schedulers.refused.insert("squeeze2");
    side->devices.setId("d0", 11);
    const std::shared_ptr<test::DeviceScript> script = side->devices.script("d0");
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->resetHeld = true;
    }
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    constexpr int kResets = 150;
    constexpr int kLate = 10;
    std::vector<test::FakeResultDispatcher::ResetResponse> responses;
    // ASSERT failures inside the lambda return from the lambda only; the checks after it still run
    // on whatever responses were collected.
    test::captureStdout([&]() {
        manager.setDeviceList(kClass, names(1));
        ASSERT_EQ(manager.getWorkers().size(), 1u);
        for (int i = 0; i < kResets; ++i)
            manager.enqueueResetDevice(1, 11, i, nullptr);
        ASSERT_TRUE(script->waitFor([&]() { return script->resetting; }));
        // The plug-out comes while the first reset hangs and the rest are queued on the worker.
        ASSERT_TRUE(manager.plugOutDevice(kClass, "d0"));
        ASSERT_TRUE(eventually([&]() { return script->count("unplug") == 1; }));
        // These resets use sockets 150 to 159, so their answers can be told apart from the earlier
        // ones.
        for (int i = 0; i < kLate; ++i)
            manager.enqueueResetDevice(1, 11, kResets + i, nullptr);
        // The late resets are answered while the device is still held, so they find no worker and
        // do not wait behind the queue.
        ASSERT_TRUE(side->services.resultDispatcher.waitResets(kLate, responses));
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            script->resetHeld = false;
            script->changed.notify_all();
        }
        // After the release, all 160 resets have been answered, the plug thread has ended and no
        // worker is left.
        ASSERT_TRUE(side->services.resultDispatcher.waitResets(kResets + kLate, responses));
        EXPECT_TRUE(eventually([&]() { return manager.getPlugThreadCount() == 0; }));
        EXPECT_TRUE(manager.getWorkers().empty());
    });
    // Keyed by socket, since each reset used its own socket; the size check below shows no reset
    // was answered twice or dropped.
    std::map<int, int> statusBySocket;
    for (const auto& r : responses)
        statusBySocket[r.socket] = r.status;
    ASSERT_EQ(statusBySocket.size(), static_cast<size_t>(kResets + kLate));
    for (const auto& entry : statusBySocket)
        EXPECT_EQ(entry.second, entry.first < kResets ? VEXA_OK : VEXA_ERROR_DEVICE_NOT_FOUND) << entry.first;
    // Only one reset ever reached the device; the queued ones were answered along with it. The
    // device was destroyed once.
    EXPECT_EQ(script->count("reset"), 1);
    EXPECT_EQ(script->count("destroyed"), 1);
}

TEST_F(DeviceManagerTest, InUseOnlyWhileAGraphIsLoaded)
{
    auto manager = start(classConfig(kClass, ""), 1);
    EXPECT_FALSE(manager->isInUse());
    auto g = graph("g");
    WorkThread* worker = workerOf(*manager, "d0");
    // loadGraph returns a future whose value 0 means success. The second argument is the runtime
    // priority, which shows up as rPriority in the snapshot.
    ASSERT_EQ(worker->loadGraph(g.get(), 0).get(), 0);
    EXPECT_TRUE(manager->isInUse());
    ASSERT_EQ(worker->unloadGraph(g.get(), false).get(), 0);
    EXPECT_FALSE(manager->isInUse());
}

// ---- plug-in, plug-out and removal ----

TEST_F(DeviceManagerTest, PlugOutDetachesOncePlugInOfAnotherClassIsIgnored)
{
    auto manager = start(classConfig(kClass, ""), 1);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    WorkThread* old = workerOf(*manager, "d0");

    // Plug events for another subclass return false and create nothing. A plug-out of an unknown
    // name in this class still returns true.
    EXPECT_FALSE(manager->plugInDevice(kClass + 1, "x"));
    EXPECT_FALSE(manager->plugOutDevice(kClass + 1, "d0"));
    EXPECT_TRUE(manager->plugOutDevice(kClass, "nothing"));
    EXPECT_TRUE(manager->plugOutDevice(kClass, "d0"));
    // Plug-out asks the scheduler to remove the worker, counts a reset for the device, unplugs it
    // and takes the worker out of the list and its slot.
    ASSERT_TRUE(eventually([&]() { return squeeze->count(REMOVE_WORKER, old) == 1; }));
    EXPECT_TRUE(eventually([&]() { return manager->getResetTimes("d0") == 1; }));
    EXPECT_EQ(side->devices.script("d0")->count("unplug"), 1);
    EXPECT_TRUE(manager->getWorkers().empty());
    EXPECT_EQ(manager->getSlotCount(DeviceManager::SLOT_SQUEEZE), 0u);
    EXPECT_TRUE(manager->isUnplugged("d0"));

    // A second plug-out of the detached worker counts again but asks nothing more.
    EXPECT_TRUE(manager->plugOutDevice(kClass, "d0"));
    EXPECT_TRUE(eventually([&]() { return manager->getResetTimes("d0") == 2; }));
    EXPECT_EQ(squeeze->count(REMOVE_WORKER), 1u);
    EXPECT_EQ(manager->getResetTimes("nothing"), 0u);
    EXPECT_EQ(side->devices.made("x"), 0);
}

TEST_F(DeviceManagerTest, ReplugWaitsForTheOldWorkersRemoval)
{
    auto manager = start(classConfig(kClass, ""), 1);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    WorkThread* old = workerOf(*manager, "d0");
    manager->plugOutDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return squeeze->count(REMOVE_WORKER, old) == 1; }));

    // The old worker has left its scheduler but has not been reported removed, so this plug-in
    // must wait.
    manager->plugInDevice(kClass, "d0");
    // Gives a plug-in that did not wait time enough to open a second device before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(side->devices.made("d0"), 1) << "a second device object while the old worker lives";

    testing::internal::CaptureStdout();
    // Reporting the old worker removed lets the waiting plug-in go on: the old worker is deleted,
    // a second device object is opened and its worker is added to the scheduler.
    manager->enqueueRemoveWorkerDone(old);
    ASSERT_TRUE(eventually([&]() { return manager->getWorkers().size() == 1; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Old worker(Wtd0) is removed"), std::string::npos) << out;
    EXPECT_EQ(side->devices.made("d0"), 2);
    EXPECT_TRUE(eventually([&]() { return squeeze->count(ADD_WORKER) == 2; }));
    // A report for a worker that is not detached changes nothing.
    manager->enqueueRemoveWorkerDone(manager->getWorkers().front());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(manager->getWorkers().size(), 1u);
}

// A rescan may report a device that is already served: that changes nothing. A
// plug-in for a device whose worker failed replaces that worker.
TEST_F(DeviceManagerTest, PlugInReplacesOnlyAWorkerThatFailed)
{
    auto manager = start(classConfig(kClass, ""), 1);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    WorkThread* old = workerOf(*manager, "d0");
    // The device is already served by a healthy worker; the plug-in thread ends without a removal
    // or a new device.
    manager->plugInDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return manager->getPlugThreadCount() == 0; }));
    EXPECT_EQ(workerOf(*manager, "d0"), old);
    EXPECT_EQ(squeeze->count(REMOVE_WORKER), 0u);
    EXPECT_EQ(side->devices.made("d0"), 1);

    // Marks the fake device broken, so the next plug-in treats this worker as failed.
    static_cast<test::IdDevice*>(old->getDevice())->breakDevice();
    manager->plugInDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return squeeze->count(REMOVE_WORKER, old) == 1; }));
    // Replacing a failed worker, unlike a plug-out, counts no reset.
    EXPECT_EQ(manager->getResetTimes("d0"), 0u);
    // The new worker is created only after the old one is reported removed.
    manager->enqueueRemoveWorkerDone(old);
    ASSERT_TRUE(eventually([&]() { return squeeze->count(ADD_WORKER) == 2; }));
    EXPECT_EQ(manager->getWorkers().size(), 1u);
}

// A worker whose device failed leaves its scheduler as an unplugged one does (its
// device is not marked unplugged), and once it is deleted the device is opened again.
TEST_F(DeviceManagerTest, AFailedWorkerLeavesItsSchedulerAndItsDeviceIsOpenedAgain)
{
    auto manager = start(classConfig(kClass, ""), 2);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    WorkThread* old = workerOf(*manager, "d0");
    testing::internal::CaptureStdout();
    // Leaving the scheduler takes the worker out of the list and frees its squeeze slot (2 to 1),
    // but does not unplug the device.
    manager->enqueueWorkerFailed(old, "d0");
    ASSERT_TRUE(eventually([&]() { return squeeze->count(REMOVE_WORKER, old) == 1; }));
    EXPECT_EQ(workerOf(*manager, "d0"), nullptr);
    EXPECT_EQ(manager->getSlotCount(DeviceManager::SLOT_SQUEEZE), 1u);
    EXPECT_EQ(side->devices.script("d0")->count("unplug"), 0);
    // Reported again, or for a worker it does not know: nothing more.
    manager->enqueueWorkerFailed(old, "d0");
    manager->enqueueWorkerFailed(workerOf(*manager, "d1"), "d0");
    // Once removed, the failed worker is deleted and d0 is opened again: two devices made and a
    // third ADD_WORKER after the first two.
    manager->enqueueRemoveWorkerDone(old);
    ASSERT_TRUE(eventually([&]() { return workerOf(*manager, "d0") != nullptr; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: worker(Wtd0) leaves its scheduler: device(d0) failed"), std::string::npos) << out;
    EXPECT_EQ(side->devices.made("d0"), 2);
    EXPECT_EQ(squeeze->count(REMOVE_WORKER), 1u);
    EXPECT_TRUE(eventually([&]() { return squeeze->count(ADD_WORKER) == 3; }));
    EXPECT_EQ(manager->getWorkers().size(), 2u);
}

// A worker that no scheduler took is deleted at once when it fails; its device, still
// on the bus, is closed and not treated as gone.
TEST_F(DeviceManagerTest, AFailedWorkerWithoutASchedulerClosesItsDeviceWithoutUnpluggingIt)
{
    use(classConfig(kClass, ""));
    // The squeeze scheduler is refused, so the worker has no scheduler to leave and is deleted
    // directly on failure.
    side->schedulers.refused.insert("squeeze2");
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    test::captureStdout([&]() {
        manager.setDeviceList(kClass, names(1));
        ASSERT_EQ(manager.getWorkers().size(), 1u);
        manager.enqueueWorkerFailed(workerOf(manager, "d0"), "d0");
        ASSERT_TRUE(eventually([&]() { return side->devices.script("d0")->count("destroyed") == 1; }));
    });
    // The device was destroyed but never unplugged, because it is still on the bus.
    EXPECT_EQ(side->devices.script("d0")->count("unplug"), 0);
}

// A device that left and came back while its old worker was still being deleted is
// opened only after the old worker closed it: never two masters of one device.
TEST_F(DeviceManagerTest, ReplugDuringTheOldWorkersSlowCloseWaitsForTheClose)
{
    auto manager = start(classConfig(kClass, ""), 1);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    WorkThread* old = workerOf(*manager, "d0");
    auto script = side->devices.script("d0");
    manager->plugOutDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return squeeze->count(REMOVE_WORKER, old) == 1; }));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        // With closeHeld set, the fake device blocks inside its close after recording "closing".
        script->closeHeld = true;
    }
    manager->enqueueRemoveWorkerDone(old);
    // The removal report starts the old worker's deletion, which now hangs in the close.
    ASSERT_TRUE(script->waitFor([&]() { return std::count(script->events.begin(), script->events.end(), "closing") == 1; }));

    manager->plugInDevice(kClass, "d0");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // While the close hangs, the plug-in must not open a second device object for d0.
    EXPECT_EQ(side->devices.made("d0"), 1) << "a second master while the first still closes";
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->closeHeld = false;
        script->changed.notify_all();
    }
    ASSERT_TRUE(eventually([&]() { return manager->getWorkers().size() == 1; }));
    const std::vector<std::string> events = script->eventList();
    const auto destroyed = std::find(events.begin(), events.end(), "destroyed");
    ASSERT_NE(destroyed, events.end());
    // Counting opens only after "destroyed" skips the first worker's open and shows exactly one
    // new open, after the close ended.
    EXPECT_EQ(std::count(destroyed, events.end(), "open"), 1) << "the new master opens after the close";
}

TEST_F(DeviceManagerTest, SecondPlugInWhileCreatingIsIgnored)
{
    auto manager = start(classConfig(kClass, ""), 0);
    // hold makes creation of device "n" block until release, and waiting reports when a creation
    // is blocked there.
    side->devices.hold("n");
    manager->plugInDevice(kClass, "n");
    ASSERT_TRUE(eventually([&]() { return side->devices.waiting("n"); }));
    manager->plugInDevice(kClass, "n");
    // The second plug-in starts no second plug thread while the first is still creating.
    ASSERT_TRUE(eventually([&]() { return manager->getPlugThreadCount() == 1; }));
    side->devices.release("n");
    ASSERT_TRUE(eventually([&]() { return manager->getWorkers().size() == 1; }));
    // Leaves time for a second device to be made if the second plug-in had been kept, before
    // checking that only one was.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(side->devices.made("n"), 1);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    EXPECT_TRUE(eventually([&]() { return squeeze->count(ADD_WORKER) == 1; }));
}

TEST_F(DeviceManagerTest, PlugEventsOfOneDeviceAreHandledInTheirOrder)
{
    auto manager = start(classConfig(kClass, ""), 0);
    RecordingScheduler* squeeze = side->schedulers.latest("squeeze2");
    side->devices.hold("n");
    manager->plugInDevice(kClass, "n");
    ASSERT_TRUE(eventually([&]() { return side->devices.waiting("n"); }));
    // Both come while the first plug-in is still opening the device.
    manager->plugOutDevice(kClass, "n");
    manager->plugInDevice(kClass, "n");
    side->devices.release("n");

    ASSERT_TRUE(eventually([&]() { return squeeze->count(REMOVE_WORKER) == 1; }));
    EXPECT_EQ(manager->getResetTimes("n"), 1u);
    // The last request the squeeze scheduler saw is the removal, and its target is the first
    // worker.
    WorkThread* first = static_cast<WorkThread*>(squeeze->requests().back().target);
    manager->enqueueRemoveWorkerDone(first);
    ASSERT_TRUE(eventually([&]() { return manager->getPlugThreadCount() == 0; }));
    EXPECT_EQ(manager->getWorkers().size(), 1u);
    EXPECT_EQ(side->devices.made("n"), 2);
}

TEST_F(DeviceManagerTest, ReplugGoesToTheFirstSlotWithRoom)
{
    // Tag quota 1: d0 takes the tag slot and d1 goes to squeeze.
    auto manager = start(classConfig(kClass, R"("graph_tag_map": {"t": 1})"), 2);
    ASSERT_EQ(placeOf(*manager, "d0"), "tag");
    ASSERT_EQ(placeOf(*manager, "d1"), "squeeze2");
    WorkThread* d0 = workerOf(*manager, "d0");
    WorkThread* d1 = workerOf(*manager, "d1");
    manager->plugOutDevice(kClass, "d1");
    manager->plugOutDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return manager->getWorkers().empty(); }));
    manager->enqueueRemoveWorkerDone(d0);
    manager->enqueueRemoveWorkerDone(d1);
    // The tag slot is free again and comes first, so d1 lands there and not in its former squeeze
    // slot.
    manager->plugInDevice(kClass, "d1");
    ASSERT_TRUE(eventually([&]() { return manager->getWorkers().size() == 1; }));
    EXPECT_EQ(placeOf(*manager, "d1"), "tag");
}

// A device that does not open is never given up: it is tried again after a pause, at
// once on its next plug-in, and without a reset when it was never opened.
TEST_F(DeviceManagerTest, ADeviceThatFailsToOpenIsTriedAgainLater)
{
    use(classConfig(kClass, ""));
    // A nonzero open result makes the fake device's open fail.
    side->devices.script("bad")->openResult = -10;
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    testing::internal::CaptureStdout();
    // The start tries bad twice (two devices made), then goes on and places good.
    manager.setDeviceList(kClass, {"bad", "good"});
    EXPECT_EQ(side->devices.made("bad"), 2);
    EXPECT_EQ(manager.getWorkers().size(), 1u);
    // The pause: a second round of two attempts, still failing.
    ASSERT_TRUE(eventually([&]() { return side->devices.script("bad")->count("open") == 4; }));
    {
        // Changed under the script's mutex, since the retries run on another thread.
        std::lock_guard<std::mutex> lock(side->devices.script("bad")->mutex);
        side->devices.script("bad")->openResult = 0;
    }
    // A plug-in does not wait for the next, longer pause.
    manager.plugInDevice(kClass, "bad");
    ASSERT_TRUE(eventually([&]() { return workerOf(manager, "bad") != nullptr; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[FAILED] times 0: create worker on device(bad)"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAILED] times 1: create worker on device(bad)"), std::string::npos);
    EXPECT_NE(out.find("Error: cannot open device(bad); trying again in 2000 ms or at its next plug-in"),
              std::string::npos);
    // The pause doubles between rounds, from 2000 to 4000 ms.
    EXPECT_NE(out.find("Error: cannot open device(bad); trying again in 4000 ms"), std::string::npos)
        << "pauses grow";
    // The device never opened, so no reset is tried and no restart is asked for.
    EXPECT_EQ(out.find("Try to reset it again"), std::string::npos);
    EXPECT_EQ(out.find("please restart service"), std::string::npos);
    EXPECT_NE(out.find("DEVICE FOUND : 2"), std::string::npos);
    EXPECT_NE(out.find("DEVICE OPENED : 1"), std::string::npos);
    // Five devices in all: two at the start, two in the paused round and one on the plug-in.
    EXPECT_EQ(side->devices.made("bad"), 5);
}

// A listed device that hangs in its open holds up neither the start nor the others:
// the start waits for it only up to the open bound and names it, the others are placed,
// and once it opens it is placed as a plug-in is.
TEST_F(DeviceManagerTest, AListedDeviceThatHangsInItsOpenHoldsUpOnlyItself)
{
    // Open bound of 1 second and a tag quota of 1.
    use(R"({"service_settings": {"device_open_timeout_sec": 1},
            "scheduler_config": [{"subclass": 3, "graph_tag_map": {"t": 1}}]})");
    side->devices.hold("d0");
    DeviceManager manager("DeviceManager3", "", side->ports(), side->config, side->seams());
    testing::internal::CaptureStdout();
    // Returns after waiting up to the open bound for d0, with d0 still held.
    manager.setDeviceList(kClass, names(2));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(side->devices.waiting("d0")) << "the start waited for the open";
    // The hung device is named exactly once. d1 opens and takes the tag slot, the first with room.
    EXPECT_EQ(test::countOccurrences(out, "Error: device(d0) still in its open at the open bound"), 1u) << out;
    EXPECT_NE(out.find("DEVICE OPENED : 1"), std::string::npos) << out;
    EXPECT_EQ(placeOf(manager, "d1"), "tag");

    side->devices.release("d0");
    ASSERT_TRUE(eventually([&]() { return manager.getWorkers().size() == 2; }));
    // Once released, d0 is placed as a plug-in would be; the tag slot is taken, so it goes to
    // squeeze.
    EXPECT_EQ(placeOf(manager, "d0"), "squeeze2");
}

TEST_F(DeviceManagerTest, DeviceOpenedBeforeIsResetOnceWhenItFailsLater)
{
    test::TempDir tree;
    // Points VEXA_USB_SYSFS_ROOT at an empty temporary directory for the test's duration.
    test::ScopedEnv env("VEXA_USB_SYSFS_ROOT", tree.path().c_str());
    auto manager = start(classConfig(kClass, ""), 1);
    WorkThread* old = workerOf(*manager, "d0");
    manager->plugOutDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return manager->getWorkers().empty(); }));
    manager->enqueueRemoveWorkerDone(old);
    // d0 has been opened before; now every open of it fails.
    side->devices.script("d0")->openResult = -2;
    testing::internal::CaptureStdout();
    manager->plugInDevice(kClass, "d0");
    // Two rounds of two attempts.
    ASSERT_TRUE(eventually([&]() { return side->devices.made("d0") == 5; }));
    // The plug-out ends the retries, so the plug thread count falls to 0.
    manager->plugOutDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return manager->getPlugThreadCount() == 0; }));
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t reset = out.find("Try to reset it again. Device Name: d0, Device ID: 1 ");
    EXPECT_NE(reset, std::string::npos) << out;
    // The search starts just after the first match, so finding none proves the reset happened once
    // and not on every failed round.
    EXPECT_EQ(out.find("Try to reset it again", reset + 1), std::string::npos) << "reset once, not every round";
}

TEST_F(DeviceManagerTest, ThermalThreadRefreshesIdleDevicesOnly)
{
    // An interval of 0 starts no thermal thread.
    auto manager = start(R"({"service_settings": {"update_thermal_interval": 0}})", 1);
    EXPECT_FALSE(manager->isThermalThreadRunning());

    manager = start(R"({"service_settings": {"update_thermal_interval": 5}})", 2);
    EXPECT_TRUE(manager->isThermalThreadRunning());
    auto busyScript = side->devices.script("d0");
    auto idleScript = side->devices.script("d1");
    // Both devices are idle at first, so each gets thermal refreshes.
    ASSERT_TRUE(eventually([&]() { return busyScript->count("thermal") >= 1; }));

    // Results read on d0 give its work thread a rate well above the idle mark.
    auto g = graph("g");
    WorkThread* busy = workerOf(*manager, "d0");
    ASSERT_EQ(busy->loadGraph(g.get(), 0).get(), 0);
    auto tasks = test::makeTasks(g.get(), 3);
    for (auto& task : tasks)
        busy->infer(task.get());
    // Waits until all three tasks have ended, so the results give d0 a rate of at least 0.1.
    ASSERT_TRUE(side->services.ends.waitTotal(3));
    ASSERT_GE(busy->getFps(), 0.1f);

    const int busyBefore = busyScript->count("thermal");
    const int idleBefore = idleScript->count("thermal");
    // The idle device keeps getting refreshed; three more rounds show the thread is still running.
    ASSERT_TRUE(eventually([&]() { return idleScript->count("thermal") >= idleBefore + 3; }));
    // One round may have been under way when the rate rose.
    EXPECT_LE(busyScript->count("thermal"), busyBefore + 1);
    ASSERT_EQ(busy->unloadGraph(g.get(), false).get(), 0);
}

TEST_F(DeviceManagerTest, DestructionEndsWaitingCreationsAndDeletesDetachedWorkers)
{
    auto manager = start(R"({"service_settings": {"update_thermal_interval": 60000}})", 2);
    WorkThread* old = workerOf(*manager, "d0");
    manager->plugOutDevice(kClass, "d0");
    ASSERT_TRUE(eventually([&]() { return side->schedulers.latest("squeeze2")->count(REMOVE_WORKER, old) == 1; }));
    // This creation waits for a removal that never comes.
    manager->plugInDevice(kClass, "d0");
    side->devices.hold("d2");
    manager->plugInDevice(kClass, "d2");
    ASSERT_TRUE(eventually([&]() { return side->devices.waiting("d2"); }));
    // Releases d2 while the manager is being destroyed, so destruction has to deal with a creation
    // that is still blocked.
    std::thread releaser([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        side->devices.release("d2");
    });
    manager.reset();
    releaser.join();
    // Every device, including the detached d0 worker's and the late d2, is destroyed exactly once,
    // and d0 is never opened again.
    for (const char* device : {"d0", "d1", "d2"})
        EXPECT_EQ(side->devices.script(device)->count("destroyed"), 1) << device;
    EXPECT_EQ(side->devices.made("d0"), 1);
}

// ---- status output ----

constexpr const char* kPrintAll =
    R"({"debug_settings": {"info_printer": {"device_fps": "on", "device_utilization": "on",
                                            "device_snapshot_mode": "base"}}})";

// Captures what one onPrintInfo call writes to stdout.
std::string printed(DeviceManager& manager)
{
    testing::internal::CaptureStdout();
    manager.onPrintInfo();
    return testing::internal::GetCapturedStdout();
}

// Labels are padded to 11 and cells to 17, each with a space on both sides, e.g. "| device      |
// d0                |\n". This is why the separators use 13 and 19 dashes.
std::string tableRow(const std::string& label, const std::vector<std::string>& cells)
{
    std::string row = "| " + padRight(label, 11) + " |";
    for (const std::string& cell : cells)
        row += " " + padRight(cell, 17) + " |";
    return row + "\n";
}

TEST_F(DeviceManagerTest, StatusLinesWithoutWorkersOrGraphs)
{
    // With no workers, the fps and utilization headers show count 0 and no snapshot section is
    // printed.
    auto none = start(kPrintAll, 0);
    std::string out = printed(*none);
    EXPECT_NE(out.find("DeviceFps(count=0):\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DeviceUtilization(count=0):\n"), std::string::npos);
    EXPECT_EQ(out.find("DeviceSnapshot"), std::string::npos);

    auto idle = start(kPrintAll, 1);
    out = printed(*idle);
    // An idle worker shows NoGraph with one decimal place; once a graph is loaded the rate is
    // printed with two.
    EXPECT_NE(out.find("DeviceFps(count=1):\n[d0@NoGraph].Fps = 0.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DeviceUtilization(count=1):\n[d0@] = 0.00\n"), std::string::npos);
}

TEST_F(DeviceManagerTest, SnapshotTableOfOneDevice)
{
    auto manager = start(kPrintAll, 1);
    auto g = graph("g");
    WorkThread* worker = workerOf(*manager, "d0");
    ASSERT_EQ(worker->loadGraph(g.get(), 7).get(), 0);
    const std::string out = printed(*manager);

    // 13 and 19 are the padded widths 11 and 17 plus the spaces around each.
    const std::string separator = "+" + std::string(13, '-') + "+" + std::string(19, '-') + "+\n";
    // Rows come in a fixed order. cacheNum is the device's loaded-graph count, status is the first
    // slave's state, and rPriority is the 7 passed to loadGraph.
    const std::string expected =
        "DeviceSnapshot(subclass=3):\n" + tableRow("deviceId", {"1(0x1)"}) + tableRow("device", {"d0"}) +
        tableRow("util%", {"0.0 %"}) + tableRow("thermal", {"0.00(0)"}) + tableRow("scheduler", {"squeeze"}) +
        tableRow("comment", {""}) + tableRow("resetTimes", {"0"}) +
        tableRow("cacheNum", {std::to_string(worker->getDevice()->getLoadedGraphNames().size())}) + separator +
        tableRow("status", {worker->getSlaveStates().at(0)}) + tableRow("fps", {""}) +
        tableRow("curGraph", {"g"}) + tableRow("rPriority", {"7"}) + separator;
    EXPECT_NE(out.find(expected), std::string::npos) << out << "\nexpected:\n" << expected;
    EXPECT_NE(out.find("[d0@g].Fps = 0.00\n"), std::string::npos);
    EXPECT_NE(out.find("[d0@g] = 0.00\n"), std::string::npos);
    ASSERT_EQ(worker->unloadGraph(g.get(), false).get(), 0);
}

TEST_F(DeviceManagerTest, FullListSnapshotHasARowGroupPerSlaveIndex)
{
    auto manager = start(R"({"debug_settings": {"info_printer": {"device_snapshot_mode": "FULL",
                                                                 "device_snapshot_style": "Table"}}})",
                         2);
    std::vector<std::unique_ptr<VexaGraph>> graphs;
    WorkThread* busy = workerOf(*manager, "d0");
    WorkThread* light = workerOf(*manager, "d1");
    for (int i = 0; i < 3; ++i) {
        graphs.push_back(graph("graph" + std::to_string(i)));
        ASSERT_EQ(busy->loadGraph(graphs.back().get(), 0).get(), 0);
    }
    // A 30-character name, which the curGraph cell shortens with abbreviate to fit 18 columns.
    graphs.push_back(graph("a-graph-name-of-thirty-chars!!"));
    ASSERT_EQ(light->loadGraph(graphs.back().get(), 0).get(), 0);
    const std::string out = printed(*manager);

    // Counts per label across both devices' rows: six status lines and twelve inference lines, two
    // of each cacheGraph0 to 3, and four 32-wide separators.
    EXPECT_EQ(test::countOccurrences(out, "      status: "), 6u) << out;
    EXPECT_EQ(test::countOccurrences(out, "  inference#: "), 12u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(test::countOccurrences(out, "cacheGraph" + std::to_string(k) + ": "), 2u) << k;
    EXPECT_EQ(test::countOccurrences(out, "+" + std::string(32, '-') + "+" + std::string(32, '-') + "+\n"), 4u);
    EXPECT_NE(out.find("curGraph: " + padRight(abbreviate("a-graph-name-of-thirty-chars!!", 18), 18) + "|"),
              std::string::npos);
    // One loadTime per loaded graph (3 + 1), formatted with today's date.
    EXPECT_EQ(test::countOccurrences(out, "    loadTime: " + formatTime(currentTicks(), "%Y%m%d")), 4u);
    // The light device has nothing past its first slave: its cells there are empty.
    EXPECT_NE(out.find("    curGraph: " + padRight("", 18) + "|"), std::string::npos);
    for (auto& g : graphs) {
        // Each graph is unloaded from the worker that holds it: only the long name starts with
        // 'a'.
        WorkThread* holder = g->getName()[0] == 'a' ? light : busy;
        ASSERT_EQ(holder->unloadGraph(g.get(), false).get(), 0);
    }
}

TEST_F(DeviceManagerTest, SnapshotPackageHasAnEntryPerActiveWorker)
{
    auto manager = start(classConfig(kClass, ""), 2);
    auto g = graph("g");
    WorkThread* worker = workerOf(*manager, "d1");
    ASSERT_EQ(worker->loadGraph(g.get(), 0).get(), 0);
    InfoPackage package;
    package.add_device()->set_device_id(99);
    package.mutable_device()->Clear();
    manager->updateInfoPackage(&package);
    ASSERT_EQ(package.device_size(), 2);
    for (const InfoDevice& entry : package.device()) {
        // Only the entry whose id matches d1's device carries the loaded graph, with one name and
        // one load time.
        const bool loaded = entry.device_id() == worker->getDevice()->getId();
        EXPECT_EQ(entry.cur_graph_name_size(), loaded ? 1 : 0);
        EXPECT_TRUE(entry.has_thermal());
        if (loaded) {
            EXPECT_EQ(entry.cur_graph_name(0), "g");
            EXPECT_EQ(entry.cur_graph_load_time_size(), 1);
            EXPECT_EQ(entry.cur_graph_value(0), 90.5f);
        }
    }
    ASSERT_EQ(worker->unloadGraph(g.get(), false).get(), 0);
}

TEST_F(DeviceManagerTest, StatusQueryTakesThirtyTwoDevicesAndEightGraphsEach)
{
    // 40 devices, more than the 32 a query takes.
    auto manager = start(classConfig(kClass, ""), 40);
    std::vector<std::unique_ptr<VexaGraph>> graphs;
    WorkThread* crowded = manager->getWorkers().front();
    // Ten graphs on the first worker, each with priority equal to its index, more than the 8 a
    // query records.
    for (int i = 0; i < 10; ++i) {
        graphs.push_back(graph("g" + std::to_string(i)));
        ASSERT_EQ(crowded->loadGraph(graphs.back().get(), i).get(), 0);
    }
    auto status = std::make_shared<VexaStatusExtend>(1, VEXA_QUERY_DEVICES, 3, nullptr);
    // These two rows are already filled, so the manager's rows come after them.
    status->graphLoadInfos.resize(2); // rows of devices another manager added
    manager->queryStatus(status);

    // Every per-device list is cut to 32 entries. With no group tag the group id is -1, and the
    // subclass is 3.
    EXPECT_EQ(status->deviceNames.size(), 32u);
    for (const auto* list : {&status->deviceTags, &status->graphTags, &status->streamIds})
        EXPECT_EQ(list->size(), 32u);
    EXPECT_EQ(status->workerFps.size(), 32u);
    EXPECT_EQ(status->deviceIds.size(), 32u);
    EXPECT_EQ(status->memorySizes.size(), 32u);
    EXPECT_EQ(status->groupIds, std::vector<int32_t>(32, -1));
    EXPECT_EQ(status->subclasses, std::vector<int32_t>(32, kClass));
    // 2 existing rows + 32 = 34. Row 2 is the first worker's, and row 0 is left as it was.
    ASSERT_EQ(status->graphLoadInfos.size(), 34u);
    EXPECT_TRUE(status->graphLoadInfos[0].empty());
    const std::vector<GraphLoadRecord>& records = status->graphLoadInfos[2];
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(status->deviceNames[0], crowded->getDeviceName());
    for (const GraphLoadRecord& record : records) {
        EXPECT_EQ(record.graphName[0], 'g');
        // The priority was the graph's index, read back from the single digit after 'g'; this
        // holds only for g0 to g9.
        EXPECT_EQ(record.runtimePriority, record.graphName[1] - '0');
        EXPECT_GT(record.loadTime, 0);
        EXPECT_GE(record.msSinceLoad, 0);
    }
    // The second device has no graphs, so its row is empty.
    EXPECT_TRUE(status->graphLoadInfos[3].empty());
    for (auto& g : graphs)
        ASSERT_EQ(crowded->unloadGraph(g.get(), false).get(), 0);
}

TEST_F(DeviceManagerTest, StatusQueryGroupIdIsTheGroupTagsLeadingNumber)
{
    // The group id is the tag's leading number: "12abc" gives 12, "7" gives 7, and "vm1", with no
    // leading digit, gives -1.
    for (const auto& c : std::vector<std::pair<std::string, int32_t>>{{"12abc", 12}, {"7", 7}, {"vm1", -1}}) {
        use(classConfig(kClass, ""));
        // The manager name joins the group tag and the subclass, e.g. "DeviceManager12abc3".
        DeviceManager manager("DeviceManager" + c.first + "3", c.first, side->ports(), side->config, side->seams());
        GroupDeviceRequest request;
        request.groupTag = c.first;
        manager.setDeviceList(kClass, names(1), request);
        auto status = std::make_shared<VexaStatusExtend>(1, VEXA_QUERY_ALL, 3, nullptr);
        manager.queryStatus(status);
        EXPECT_EQ(status->groupIds, std::vector<int32_t>{c.second}) << c.first;
    }
}

} // namespace
} // namespace vexa
