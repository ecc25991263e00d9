/*
 * Tests DeviceManagerCreator as the shown code uses it. It splits devices by subclass into
 * per-class device managers and keeps the first devices of a class as a reserve that group
 * requests turn into group managers. It also routes plug events, loads, unloads, resets and status
 * queries to the manager that owns the device or graph. Most tests run on DeviceSide with
 * simulated devices, a ListedMonitor that reports a fixed list and lets the test send plug events,
 * one fake client and a recorder of group answers. Group calls are queued to the creator's request
 * thread and block until answered, and eventually polls for effects made on other threads. Two
 * subclasses swap in the daemon's own schedulers and an emulated USB directory tree.
 */
#include "protocol/vexa_message.pb.h"
#include "service/src/core/ClientLookup.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/device/DeviceManagerCreator.h"
#include "service/src/ports/DeviceGroupResponsePort.h"
#include "service/tests/support/DeviceManagerTestSupport.h"
#include "utils/Log.h"

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace vexa {
namespace {

using test::DeviceSide;
using test::eventually;
using test::loadCodes;
using test::RecordingScheduler;
using test::unloadCount;

// The only id getClient answers. Any other id gives null, which the tests use with id 99 to get
// VEXA_ERROR_INVALID_CLIENT_ID.
constexpr uint64_t kClientId = 5;

// One client, which a test may delete as the client manager deletes one that left.
class FakeClients : public ClientLookup {
public:
    FakeClients() { add(); }
    // Locked because the creator's request thread calls this while the test may remove or replace
    // the client.
    VexaClient* getClient(uint64_t clientId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return clientId == kClientId ? m_client.get() : nullptr;
    }
    void add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces any current client with a fresh one, so group tags recorded on the old client
        // are gone.
        m_client = std::make_unique<VexaClient>(kClientId, "c", 1, 0, -1);
    }
    void remove()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_client.reset();
    }
    std::set<std::string> groupTags()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock; empty when no client exists.
        return m_client ? m_client->getGroupTags() : std::set<std::string>();
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<VexaClient> m_client;
};

// Group and ungroup run on the creator's request thread; each call of the fixture
// waits for its answer.
class FakeGroupResponses : public DeviceGroupResponsePort {
public:
    // kind is "group" or "ungroup"; request is the handle the fixture passed with the request.
    struct Answer {
        std::string kind;
        int status;
        int socket;
        VexaMsgReqBase* request;
    };
    void enqueueSendGroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        add({"group", status, socket, request});
    }
    void enqueueSendUngroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        add({"ungroup", status, socket, request});
    }
    // The status of answer number count (from 1), once it came; 1000 when it does not.
    int waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate counts every answer ever recorded, so count must be one past the size
        // before the request was queued, as group() and ungroup() compute it. On timeout 1000
        // comes back, a status no test expects.
        if (!m_changed.wait_for(lock, test::kWaitLimit, [&]() { return m_answers.size() >= count; }))
            return 1000;
        return m_answers[count - 1].status;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers.size();
    }
    std::vector<Answer> answers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

private:
    void add(const Answer& answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(answer);
        // Notified under the lock, so a waiter cannot miss the new size.
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers;
};

// Devices as a test lists them, with plug events sent by the test itself.
class ListedMonitor : public DeviceMonitorImpl {
public:
    explicit ListedMonitor(std::vector<DeviceDesc> devices) : m_devices(std::move(devices)) {}
    void setMonitor(DeviceMonitor* monitor) override { m_monitor = monitor; }
    void addDeviceFilter(uint32_t, uint32_t) override {}
    bool launch() override
    {
        // Swaps in the list the bus holds once watching starts, so getDeviceList called after
        // launch returns it.
        if (!atLaunch.empty())
            m_devices = atLaunch;
        // false makes the creator report that it cannot launch the monitor.
        return launchResult;
    }
    void stop() override {}
    std::vector<DeviceDesc> getDeviceList(uint32_t, uint32_t) override { return m_devices; }

    // Plug events go straight to the monitor on the test's thread, with zero for the two middle
    // fields of the description.
    void plugIn(const std::string& name, int subclass) { m_monitor->notifyPlugIn(DeviceDesc(name, 0, 0, subclass)); }
    void plugOut(const std::string& name, int subclass) { m_monitor->notifyPlugOut(DeviceDesc(name, 0, 0, subclass)); }

    bool launchResult = true;
    // What the bus holds once watching starts, when devices came or went before.
    std::vector<DeviceDesc> atLaunch;

private:
    std::vector<DeviceDesc> m_devices;
    DeviceMonitor* m_monitor = nullptr;
};

// Builds descriptions in the order of names, all of one subclass.
std::vector<DeviceDesc> devicesOf(int subclass, const std::vector<std::string>& names)
{
    std::vector<DeviceDesc> out;
    for (const std::string& name : names)
        out.emplace_back(name, 0, 0, subclass);
    return out;
}

std::vector<std::string> deviceNamesOf(DeviceManager& manager) { return manager.getWorkerDeviceNames(); }

class DeviceManagerCreatorTest : public ::testing::Test {
protected:
    // Each test starts from the default log mask, so the printed lines the tests search for
    // appear.
    DeviceManagerCreatorTest() { Log::setLevelMask(kDefaultLogMask); }

    // Simulated devices are on, so no device-access library is touched; the listed
    // devices open as scripted ones.
    void start(const std::string& schedulerConfig, std::vector<DeviceDesc> devices,
               std::vector<DeviceDesc> atLaunch = {}, const std::string& serviceSettings = "")
    {
        // schedulerConfig goes inside the scheduler_config array and serviceSettings inside
        // service_settings. For example, start(R"({"subclass": 3})", ...) gives
        // "scheduler_config": [{"subclass": 3}].
        side = std::make_unique<DeviceSide>(
            R"({"fake_device_settings": {"enable_fake_device": true}, "service_settings": {)" + serviceSettings +
            R"(}, "scheduler_config": [)" + schedulerConfig + "]}");
        auto impl = std::make_unique<ListedMonitor>(std::move(devices));
        impl->atLaunch = std::move(atLaunch);
        // The creator owns the monitor; this raw pointer stays valid only while creator lives.
        monitor = impl.get();
        // The start happens in the constructor: tests check reserves and managers right after it
        // returns.
        creator = std::make_unique<DeviceManagerCreator>(ports(), side->config, std::move(impl), side->seams());
    }

    DeviceManagerCreatorPorts ports()
    {
        return DeviceManagerCreatorPorts{side->services.ports(), &side->graphManager, &groups, &clients,
                                         &side->printer};
    }

    GroupDeviceRequest groupOf(const std::string& tag, uint32_t count, int subclass = 3)
    {
        GroupDeviceRequest request;
        request.groupTag = tag;
        request.deviceCount = count;
        request.subclass = subclass;
        return request;
    }

    // next is taken before queueing, so the wait is for this request's own answer; every request
    // uses socket 4.
    int group(const GroupDeviceRequest& request, uint64_t clientId = kClientId)
    {
        const size_t next = groups.size() + 1;
        creator->enqueueGroupDevice(clientId, request, 4, m_request);
        return groups.waitFor(next);
    }
    int ungroup(const std::string& tag, uint64_t clientId = kClientId)
    {
        const size_t next = groups.size() + 1;
        creator->enqueueUngroupDevice(clientId, tag, 4, m_request);
        return groups.waitFor(next);
    }

    // Owned by the fixture, so that it outlives the devices that may still hold it.
    VexaGraph* graph(const std::string& name, int subclass, const std::string& groupTag = "",
                     std::string bytes = "")
    {
        // Without explicit bytes each graph gets distinct ones from its name.
        if (bytes.empty())
            bytes = "bytes of " + name;
        // Graph ids run from 1 upward in order of creation.
        m_graphs.push_back(test::makeGraph(m_graphs.size() + 1, bytes, name));
        m_graphs.back()->setSubclass(subclass);
        m_graphs.back()->setGroupTag(groupTag);
        return m_graphs.back().get();
    }

    FakeClients clients;
    FakeGroupResponses groups;
    std::vector<std::unique_ptr<VexaGraph>> m_graphs;
    std::unique_ptr<DeviceSide> side;
    ListedMonitor* monitor = nullptr;
    std::unique_ptr<DeviceManagerCreator> creator;

private:
    // A non-null handle passed with every request; the tests look only at the status and socket of
    // the answers.
    VexaMsgReqBase* const m_request = reinterpret_cast<VexaMsgReqBase*>(0x40);
};

TEST_F(DeviceManagerCreatorTest, FirstDevicesOfAClassAreReservedTheOthersGetAManager)
{
    testing::internal::CaptureStdout();
    // The two class-1 devices sit between r1 and r2 in the list.
    start(R"({"subclass": 3, "vm_device_reserved": 2})",
          [] {
              auto d = devicesOf(3, {"r0", "r1", "r2", "r3", "r4"});
              auto other = devicesOf(1, {"c0", "c1"});
              d.insert(d.begin() + 2, other.begin(), other.end());
              return d;
          }());
    const std::string out = testing::internal::GetCapturedStdout();
    // The reserve takes the first two class-3 devices in list order, r0 and r1, and the other
    // three go to the class's manager.
    EXPECT_EQ(creator->getReservedDevices(3), (std::set<std::string>{"r0", "r1"}));
    auto manager = creator->findDeviceManager("", 3);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getName(), "DeviceManager3");
    EXPECT_EQ(manager->getDeviceList(), (std::vector<std::string>{"r2", "r3", "r4"}));
    EXPECT_EQ(deviceNamesOf(*manager).size(), 3u);
    // deviceCount(5) counts the whole class, reserved devices included, though the manager lists
    // three.
    EXPECT_NE(out.find("New device manager(DeviceManager3) created with subclass(3), deviceCount(5)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("New device manager(DeviceManager1) created with subclass(1), deviceCount(2)"),
              std::string::npos);
    // Class 1 comes first.
    EXPECT_LT(out.find("DeviceManager1)"), out.find("DeviceManager3)"));

    // A reserved device maps to no manager, and an unknown device of class 3 maps to the class
    // manager. An unknown device of a class without a manager maps to none.
    EXPECT_EQ(creator->findDeviceManagerOfDevice("r0", 3), nullptr);
    EXPECT_EQ(creator->findDeviceManagerOfDevice("r3", 3), manager);
    EXPECT_EQ(creator->findDeviceManagerOfDevice("later", 3), manager);
    EXPECT_EQ(creator->findDeviceManagerOfDevice("later", 7), nullptr);
    // Reserved devices are never opened.
    EXPECT_EQ(side->devices.made("r0"), 0);
}

TEST_F(DeviceManagerCreatorTest, ReserveOfAWholeClassLeavesItWithoutManagerUntilAnotherDeviceComes)
{
    // A reserve of 2 with exactly two devices takes the whole class, so no manager is made.
    start(R"({"subclass": 3, "vm_device_reserved": 2})", devicesOf(3, {"r0", "r1"}));
    EXPECT_EQ(creator->findDeviceManager("", 3), nullptr);

    // A free reserved device moves between the reserve sets with its plug events.
    monitor->plugOut("r1", 3);
    EXPECT_EQ(creator->getReservedDevices(3), std::set<std::string>{"r0"});
    EXPECT_EQ(creator->getUnpluggedReservedDevices(3), std::set<std::string>{"r1"});
    monitor->plugIn("r1", 3);
    EXPECT_EQ(creator->getReservedDevices(3), (std::set<std::string>{"r0", "r1"}));
    EXPECT_TRUE(creator->getUnpluggedReservedDevices(3).empty());
    // After r1 went out and came back, class 3 is still the only reserve class.
    EXPECT_EQ(creator->getReserveClasses(), std::set<int>{3}) << "no empty entry is kept";

    // The reserve is full: a further device of the class gets the class a manager.
    monitor->plugIn("x", 3);
    auto made = creator->findDeviceManager("", 3);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getName(), "DeviceManager3");
    ASSERT_TRUE(eventually([&]() { return deviceNamesOf(*made) == std::vector<std::string>{"x"}; }));
    // The reserved r1 was never opened, even after its plug-in.
    EXPECT_EQ(side->devices.made("r1"), 0);
}

// A daemon that came up before its devices were booted: every device of a class
// without a manager is still taken up, the class's reserve filled first.
TEST_F(DeviceManagerCreatorTest, DevicesOfAClassWithoutManagerAreTakenUpAsAtStart)
{
    // Nothing is listed at the start, so every device comes by a plug event.
    start(R"({"subclass": 3, "vm_device_reserved": 1})", {});
    EXPECT_EQ(creator->findDeviceManager("", 3), nullptr);
    monitor->plugIn("a", 3);
    // The first device of the class fills its reserve of one and still makes no manager.
    EXPECT_EQ(creator->getReservedDevices(3), std::set<std::string>{"a"});
    EXPECT_EQ(creator->findDeviceManager("", 3), nullptr);
    monitor->plugIn("b", 3);
    monitor->plugIn("c", 3);
    monitor->plugIn("z", 9);
    // b and c go past the full reserve into a new manager for class 3, and z brings class 9 its
    // own.
    auto own = creator->findDeviceManager("", 3);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(eventually([&]() { return own->getWorkers().size() == 2; }));
    EXPECT_EQ(deviceNamesOf(*own).size(), 2u);
    auto other = creator->findDeviceManager("", 9);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(eventually([&]() { return other->getWorkers().size() == 1; }));
    EXPECT_EQ(side->devices.made("a"), 0);

    // A plug-out of a device of a class without a manager makes none.
    monitor->plugOut("q", 5);
    EXPECT_EQ(creator->findDeviceManager("", 5), nullptr);
    // A group request for a class without reserve leaves no entry behind.
    EXPECT_EQ(group(groupOf("g", 1, 6)), VEXA_ERROR_NOT_ENOUGH_DEVICE);
    // Taking the reserve's only device empties it, and the emptied class leaves getReserveClasses
    // too.
    EXPECT_EQ(group(groupOf("g", 1, 3)), VEXA_OK);
    EXPECT_TRUE(creator->getReserveClasses().empty());
}

TEST_F(DeviceManagerCreatorTest, UnreadableTagMapFailsTheStart)
{
    // A tag map value of -2 throws out of the constructor, so make_unique never assigns creator.
    EXPECT_THROW(start(R"({"subclass": 3, "graph_tag_map": {"t": -2}})", devicesOf(3, {"d0"})),
                 std::invalid_argument);
    EXPECT_EQ(creator, nullptr);
}

TEST_F(DeviceManagerCreatorTest, ReserveLargerThanTheClassIsIgnored)
{
    testing::internal::CaptureStdout();
    // Three reserved out of two devices cannot be met: the error is printed, the reserve is
    // dropped and both devices are served by the class manager.
    start(R"({"subclass": 3, "vm_device_reserved": 3})", devicesOf(3, {"r0", "r1"}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: Not enough devices for vm users: subclass(3).\nRecheck vexa_service.config. "
                       "Or will ignore vm device setting"),
              std::string::npos)
        << out;
    EXPECT_TRUE(creator->getReservedDevices(3).empty());
    EXPECT_EQ(deviceNamesOf(*creator->findDeviceManager("", 3)).size(), 2u);
}

TEST_F(DeviceManagerCreatorTest, GroupsFormFromTheReserveAndGoBack)
{
    // The list order is r2, r0, r1, r3, and the first three of the class make the reserve.
    start(R"({"subclass": 3, "vm_device_reserved": 3})", devicesOf(3, {"r2", "r0", "r1", "r3"}));
    ASSERT_EQ(creator->getReservedDevices(3), (std::set<std::string>{"r0", "r1", "r2"}));

    // Refused in turn: an unknown client, zero devices, more devices than the reserve holds (4 >
    // 3) and a class with no reserve.
    EXPECT_EQ(group(groupOf("g1", 2), 99), VEXA_ERROR_INVALID_CLIENT_ID);
    EXPECT_EQ(group(groupOf("g1", 0)), VEXA_ERROR_NOT_ENOUGH_DEVICE);
    EXPECT_EQ(group(groupOf("g1", 4)), VEXA_ERROR_NOT_ENOUGH_DEVICE);
    EXPECT_EQ(group(groupOf("g1", 1, 2)), VEXA_ERROR_NOT_ENOUGH_DEVICE);
    // No graph names an empty group tag; the reserve stays whole.
    EXPECT_EQ(group(groupOf("", 1)), VEXA_ERROR_GROUP_NOT_FOUND);

    // Takes r0 and r1 and leaves r2 free.
    EXPECT_EQ(group(groupOf("g1", 2)), VEXA_OK);
    EXPECT_EQ(groups.answers().back().socket, 4);
    auto g1 = creator->findDeviceManager("g1", 3);
    ASSERT_TRUE(g1);
    // Named from the tag and the subclass: "g1" and 3.
    EXPECT_EQ(g1->getName(), "DeviceManagerg13");
    EXPECT_EQ(g1->getDeviceList(), (std::vector<std::string>{"r0", "r1"}));
    EXPECT_EQ(deviceNamesOf(*g1).size(), 2u);
    EXPECT_EQ(creator->getReservedDevices(3), std::set<std::string>{"r2"});
    EXPECT_EQ(creator->findDeviceManagerOfDevice("r0", 3), g1);
    EXPECT_EQ(clients.groupTags(), std::set<std::string>{"g1"});

    // The same tag again changes nothing.
    EXPECT_EQ(group(groupOf("g1", 1)), VEXA_OK);
    EXPECT_EQ(creator->getReservedDevices(3), std::set<std::string>{"r2"});

    EXPECT_EQ(ungroup("g1", 99), VEXA_ERROR_INVALID_CLIENT_ID);
    EXPECT_EQ(ungroup("nope"), VEXA_ERROR_GROUP_NOT_FOUND);

    auto loaded = graph("loaded", 3, "g1");
    WorkThread* worker = g1->getWorkers().front();
    // A graph loaded on the group's worker makes the ungroup refuse with VEXA_ERROR_GROUP_IN_USE
    // until it is unloaded.
    ASSERT_EQ(worker->loadGraph(loaded, 0).get(), 0);
    EXPECT_EQ(ungroup("g1"), VEXA_ERROR_GROUP_IN_USE);
    ASSERT_EQ(worker->unloadGraph(loaded, false).get(), 0);

    // The test lets go of its handle to the group's manager before ungrouping.
    g1.reset();
    EXPECT_EQ(ungroup("g1"), VEXA_OK);
    EXPECT_EQ(creator->findDeviceManager("g1", 3), nullptr);
    EXPECT_EQ(creator->getReservedDevices(3), (std::set<std::string>{"r0", "r1", "r2"}));
    EXPECT_TRUE(clients.groupTags().empty());
    for (const char* name : {"r0", "r1"})
        EXPECT_EQ(side->devices.script(name)->count("destroyed"), 1) << name;
    // One answer per request: seven group requests and four ungroup requests make eleven.
    EXPECT_EQ(groups.size(), 11u);
}

// The client manager deletes a client that left while its group request was still
// opening or closing the group's devices; the request is answered all the same and
// leaves the deleted client alone.
TEST_F(DeviceManagerCreatorTest, AClientDeletedWhileItsGroupFormsOrGoesIsLeftAlone)
{
    start(R"({"subclass": 3, "vm_device_reserved": 2})", devicesOf(3, {"r0", "r1"}));

    // Holding r0 blocks its open, so the group request runs on an async task while the test
    // removes the client.
    side->devices.hold("r0");
    std::future<int> grouped = std::async(std::launch::async, [&]() { return group(groupOf("g1", 1)); });
    ASSERT_TRUE(eventually([&]() { return side->devices.waiting("r0"); }));
    clients.remove();
    side->devices.release("r0");
    EXPECT_EQ(grouped.get(), VEXA_OK);
    ASSERT_NE(creator->findDeviceManager("g1", 3), nullptr);

    // A fresh client for the ungroup, which in turn is removed while r0's close is held after its
    // "closing" event.
    clients.add();
    auto script = side->devices.script("r0");
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->closeHeld = true;
    }
    std::future<int> ungrouped = std::async(std::launch::async, [&]() { return ungroup("g1"); });
    ASSERT_TRUE(script->waitFor(
        [&]() { return std::count(script->events.begin(), script->events.end(), "closing") == 1; }));
    clients.remove();
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->closeHeld = false;
        script->changed.notify_all();
    }
    EXPECT_EQ(ungrouped.get(), VEXA_OK);
    EXPECT_EQ(creator->findDeviceManager("g1", 3), nullptr);
    // Both devices are back in the reserve, though the client that grouped them is gone.
    EXPECT_EQ(creator->getReservedDevices(3), (std::set<std::string>{"r0", "r1"}));
}

// A device of one class hangs in its open at the start: the start waits for it only up
// to the open bound, once for every class, and the devices of both classes are served.
TEST_F(DeviceManagerCreatorTest, ADeviceThatHangsInItsOpenHoldsUpNoClassAtTheStart)
{
    std::vector<DeviceDesc> devices = devicesOf(1, {"a0", "a1"});
    devices.emplace_back("b0", 0, 0, 3);
    side = std::make_unique<DeviceSide>(
        R"({"fake_device_settings": {"enable_fake_device": true}, "service_settings": {"device_open_timeout_sec": 1}})");
    // a0's open is held, with a 1-second open bound set in the service settings.
    side->devices.hold("a0");
    testing::internal::CaptureStdout();
    auto impl = std::make_unique<ListedMonitor>(devices);
    monitor = impl.get();
    creator = std::make_unique<DeviceManagerCreator>(ports(), side->config, std::move(impl), side->seams());
    const std::string out = testing::internal::GetCapturedStdout();
    // Still waiting after the constructor returned, so the start went on at the bound instead of
    // waiting for the open to end.
    EXPECT_TRUE(side->devices.waiting("a0")) << "the start waited for the open";
    EXPECT_EQ(test::countOccurrences(out, "Error: device(a0) still in its open at the open bound"), 1u) << out;
    // Only a1 serves class 1 at first; a0 joins once its open is released.
    EXPECT_EQ(deviceNamesOf(*creator->findDeviceManager("", 1)), std::vector<std::string>{"a1"});
    EXPECT_EQ(deviceNamesOf(*creator->findDeviceManager("", 3)), std::vector<std::string>{"b0"});

    side->devices.release("a0");
    ASSERT_TRUE(eventually([&]() { return creator->findDeviceManager("", 1)->getWorkers().size() == 2; }));
}

// The reserved device a group takes hangs in its open: the group is answered at the
// open bound, and an ungroup is refused at once while the open lasts instead of
// waiting for it; once the device opened the ungroup goes through.
TEST_F(DeviceManagerCreatorTest, NoGroupRequestWaitsForADeviceThatHangsInItsOpen)
{
    // The reserve of one takes r0, and f0 goes to the class manager.
    start(R"({"subclass": 3, "vm_device_reserved": 1})", devicesOf(3, {"r0", "f0"}), {},
          R"("device_open_timeout_sec": 1)");
    side->devices.hold("r0");
    EXPECT_EQ(group(groupOf("g1", 1)), VEXA_OK);
    EXPECT_TRUE(side->devices.waiting("r0")) << "the group waited for the open";
    // Refused at once while r0's open lasts, not after waiting for it.
    EXPECT_EQ(ungroup("g1"), VEXA_ERROR_GROUP_IN_USE);
    auto g1 = creator->findDeviceManager("g1", 3);
    ASSERT_NE(g1, nullptr);

    side->devices.release("r0");
    ASSERT_TRUE(eventually([&]() { return g1->getWorkers().size() == 1; }));
    g1.reset();
    EXPECT_EQ(ungroup("g1"), VEXA_OK);
    // After the open ended and the ungroup went through, r0 is free in the reserve again.
    EXPECT_EQ(creator->getReservedDevices(3), std::set<std::string>{"r0"});
}

TEST_F(DeviceManagerCreatorTest, PlugEventsReachTheManagerThatHoldsTheDevice)
{
    // The group takes both reserved devices, and f0 stays with the class manager.
    start(R"({"subclass": 3, "vm_device_reserved": 2})", devicesOf(3, {"r0", "r1", "f0"}));
    ASSERT_EQ(group(groupOf("g1", 2)), VEXA_OK);
    auto g1 = creator->findDeviceManager("g1", 3);
    auto own = creator->findDeviceManager("", 3);
    // The scheduler named squeeze2 made last, which is the group's.
    RecordingScheduler* groupSqueeze = side->schedulers.latest("squeeze2");

    WorkThread* r0 = nullptr;
    for (WorkThread* w : g1->getWorkers())
        r0 = w->getDeviceName() == "r0" ? w : r0;
    monitor->plugOut("r0", 3);
    // r0's plug-out reaches the group's scheduler as a removal of r0's worker.
    ASSERT_TRUE(eventually([&]() { return groupSqueeze->count(REMOVE_WORKER, r0) == 1; }));
    monitor->plugOut("f0", 3);
    ASSERT_TRUE(eventually([&]() { return own->getWorkers().empty(); }));
    // A new device of the class goes to the class manager, not to the group.
    monitor->plugIn("n1", 3);
    ASSERT_TRUE(eventually([&]() { return deviceNamesOf(*own) == std::vector<std::string>{"n1"}; }));
    EXPECT_EQ(g1->getWorkers().size(), 1u);

    // Dissolved while r0 is away: r0 waits for its plug-in outside the free reserve.
    g1.reset();
    ASSERT_EQ(ungroup("g1"), VEXA_OK);
    EXPECT_EQ(creator->getReservedDevices(3), std::set<std::string>{"r1"});
    EXPECT_EQ(creator->getUnpluggedReservedDevices(3), std::set<std::string>{"r0"});
    // The removal report of r0's old worker, if late, reaches no manager.
    EXPECT_EQ(creator->findDeviceManagerOfDevice("r0", 3), nullptr);
    // r0's plug-in returns it to the free reserve, not to any manager.
    monitor->plugIn("r0", 3);
    EXPECT_EQ(creator->getReservedDevices(3), (std::set<std::string>{"r0", "r1"}));
}

// Opening the listed devices takes a while, and watching starts only after it: a
// device that came up meanwhile brings no plug event and is taken in at the start.
TEST_F(DeviceManagerCreatorTest, DevicesThatCameUpWhileTheOthersOpenedAreTakenIn)
{
    // Once watching starts the bus holds d1, d0 and x0, while only d0 was listed when the devices
    // were opened.
    std::vector<DeviceDesc> later = devicesOf(3, {"d1", "d0"});
    later.emplace_back("x0", 0, 0, 7);
    start(R"({"subclass": 3})", devicesOf(3, {"d0"}), later);
    auto own = creator->findDeviceManager("", 3);
    ASSERT_TRUE(eventually([&]() { return own->getWorkers().size() == 2; }));
    // d0 is in both lists yet opened only once.
    EXPECT_EQ(side->devices.made("d0"), 1);
    EXPECT_EQ(side->devices.made("d1"), 1);
    // That class had no manager: it gets one.
    auto made = creator->findDeviceManager("", 7);
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(eventually([&]() { return made->getWorkers().size() == 1; }));
}

TEST_F(DeviceManagerCreatorTest, RemovedWorkersAreRoutedToTheirManager)
{
    // The same device is unplugged and plugged in again.
    start(R"({"subclass": 3})", devicesOf(3, {"d0"}));
    auto own = creator->findDeviceManager("", 3);
    WorkThread* old = own->getWorkers().front();
    monitor->plugOut("d0", 3);
    ASSERT_TRUE(eventually([&]() { return own->getWorkers().empty(); }));
    monitor->plugIn("d0", 3);
    // Gives the creator time to act on the plug-in; made still being 1 shows the device waits for
    // the old worker's removal.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(side->devices.made("d0"), 1);
    // What the scheduler's plug-out operation reports once the worker is empty.
    creator->enqueueRemoveWorkerDone(old);
    ASSERT_TRUE(eventually([&]() { return own->getWorkers().size() == 1; }));
    // Only after the removal report is d0 opened a second time, and its first device object was
    // destroyed once.
    EXPECT_EQ(side->devices.made("d0"), 2);
    EXPECT_EQ(side->devices.script("d0")->count("destroyed"), 1);
}

TEST_F(DeviceManagerCreatorTest, ResetsAreAnsweredOnceWhereverTheyEnd)
{
    start(R"({"subclass": 3, "vm_device_reserved": 1})", devicesOf(3, {"r0", "f0"}));
    // Set before the group opens r0, so the group's worker holds device id 21.
    side->devices.setId("r0", 21); // before the group opens it
    ASSERT_EQ(group(groupOf("g1", 1)), VEXA_OK);
    const uint32_t ownId = creator->findDeviceManager("", 3)->getWorkers().front()->getDevice()->getId();
    // The same handle for all five resets; answers are told apart by socket.
    auto* request = reinterpret_cast<VexaMsgReqBase*>(0x50);

    testing::internal::CaptureStdout();
    // Sockets 1 to 5 carry an unknown client, id 77 with the flag true, an unknown id, the class
    // manager's device and the group's device.
    creator->enqueueResetDevice(99, 1, false, 1, request);
    creator->enqueueResetDevice(kClientId, 77, true, 2, request);
    creator->enqueueResetDevice(kClientId, 1234, false, 3, request);
    creator->enqueueResetDevice(kClientId, static_cast<int>(ownId), false, 4, request);
    creator->enqueueResetDevice(kClientId, 21, false, 5, request);
    std::vector<test::FakeResultDispatcher::ResetResponse> responses;
    ASSERT_TRUE(side->services.resultDispatcher.waitResets(5, responses));
    const std::string out = testing::internal::GetCapturedStdout();
    // Keyed by socket, since the answers may come in any order.
    std::map<int, int> statusBySocket;
    for (const auto& r : responses)
        statusBySocket[r.socket] = r.status;
    EXPECT_EQ(statusBySocket,
              (std::map<int, int>{{1, VEXA_ERROR_INVALID_CLIENT_ID}, {2, 0}, {3, VEXA_ERROR_DEVICE_NOT_FOUND}, {4, 0}, {5, 0}}));
    EXPECT_NE(out.find("Error: invalid clientId(99)"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: cannot find device manager with deviceId(1234)"), std::string::npos);
    // r0 and f0 are each reset once, so the request for id 77 reset neither.
    EXPECT_EQ(side->devices.script("r0")->count("reset"), 1);
    EXPECT_EQ(side->devices.script("f0")->count("reset"), 1);
}

TEST_F(DeviceManagerCreatorTest, LoadsAndUnloadsFindTheManagerOfClassOrGroup)
{
    // The reserve of one goes into group g1, and f0 stays with the class manager.
    start(R"({"subclass": 3, "vm_device_reserved": 1})", devicesOf(3, {"r0", "f0"}));
    ASSERT_EQ(group(groupOf("g1", 1)), VEXA_OK);
    RecordingScheduler* groupSqueeze = side->schedulers.latest("squeeze2");

    auto plain = graph("plain", 3);
    auto grouped = graph("grouped", 3, "g1");
    auto nowhere = graph("nowhere", 3, "nope");
    auto mismatched = graph("mismatched", 1, "g1");
    auto noClass = graph("noClass", 8);

    EXPECT_TRUE(creator->enqueueLoadGraph(grouped, {}));
    EXPECT_TRUE(eventually([&]() { return groupSqueeze->count(LOAD_GRAPH, grouped) == 1; }));
    // A graph without a group tag goes to the class manager, so the group's scheduler records no
    // load of it.
    EXPECT_TRUE(creator->enqueueLoadGraph(plain, {}));
    EXPECT_EQ(groupSqueeze->count(LOAD_GRAPH, plain), 0u);

    testing::internal::CaptureStdout();
    // nowhere names a tag no group has, and mismatched is of class 1 while g1 is of class 3.
    // noClass is of a class with no manager.
    EXPECT_FALSE(creator->enqueueLoadGraph(nowhere, {}));
    EXPECT_FALSE(creator->enqueueLoadGraph(mismatched, {}));
    EXPECT_FALSE(creator->enqueueLoadGraph(noClass, {}));
    EXPECT_FALSE(creator->enqueueUnloadGraph(nowhere, {}));
    const std::string out = testing::internal::GetCapturedStdout();
    for (VexaGraph* g : {nowhere, mismatched, noClass})
        EXPECT_EQ(loadCodes(side->graphManager, g), std::vector<int>{VEXA_ERROR_NOT_AVAILABLE}) << g->getName();
    EXPECT_NE(out.find("Error: cannot find device manager with subclass(3)"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: subclass(1) doesn't match with deviceManager(vm users)"), std::string::npos);
    EXPECT_NE(out.find("Error: cannot find device manager with subclass(8)"), std::string::npos);
    // The failed unload is still reported once to the graph manager.
    EXPECT_EQ(unloadCount(side->graphManager, nowhere), 1u);

    EXPECT_TRUE(creator->enqueueUnloadGraph(grouped, {}));
    EXPECT_TRUE(eventually([&]() { return groupSqueeze->count(UNLOAD_GRAPH, grouped) == 1; }));
}

TEST_F(DeviceManagerCreatorTest, StatusPartsHoldClassDevicesThenGroupDevices)
{
    start(R"({"subclass": 3, "vm_device_reserved": 1}, {"subclass": 1})",
          [] {
              auto d = devicesOf(3, {"r0", "f0"});
              auto other = devicesOf(1, {"c0"});
              d.insert(d.end(), other.begin(), other.end());
              return d;
          }());
    // Fixes the id of r0 before the group opens it.
    side->devices.setId("r0", 30);
    ASSERT_EQ(group(groupOf("g1", 1)), VEXA_OK);
    const uint32_t c0 = creator->findDeviceManager("", 1)->getWorkers().front()->getDevice()->getId();
    const uint32_t f0 = creator->findDeviceManager("", 3)->getWorkers().front()->getDevice()->getId();

    const auto shared = std::make_shared<InfoPackage>();
    InfoPackage& package = *shared;
    // Five leftover entries, which the update replaces.
    for (int i = 0; i < 5; ++i)
        package.add_device()->set_device_id(99);
    creator->enqueueUpdateInfoPackage(shared);
    ASSERT_TRUE(side->printer.waitDone("package DeviceManagerCreator"));
    // Three entries: class 1's device, then class 3's, then the group's device with id 30.
    ASSERT_EQ(package.device_size(), 3);
    EXPECT_EQ(package.device(0).device_id(), c0);
    EXPECT_EQ(package.device(1).device_id(), f0);
    EXPECT_EQ(package.device(2).device_id(), 30u);

    auto status = std::make_shared<VexaStatusExtend>(kClientId, VEXA_QUERY_DEVICES, 3, nullptr);
    creator->enqueueQueryStatus(status);
    ASSERT_TRUE(side->printer.waitDone("query DeviceManagerCreator"));
    EXPECT_EQ(status->deviceIds, (std::vector<int32_t>{static_cast<int32_t>(c0), static_cast<int32_t>(f0), 30}));
    // One device of the three present is in a group.
    EXPECT_EQ(status->groupedDevices, 1);
    EXPECT_EQ(status->presentDevices, 3);
    EXPECT_EQ(status->graphLoadInfos.size(), 3u);
}

TEST_F(DeviceManagerCreatorTest, MonitorThatDoesNotLaunchLeavesThePresentDevicesServed)
{
    side = std::make_unique<DeviceSide>(R"({"fake_device_settings": {"enable_fake_device": true}})");
    auto impl = std::make_unique<ListedMonitor>(devicesOf(0, {"a"}));
    // The monitor fails to launch, yet the listed device is still opened and served.
    impl->launchResult = false;
    testing::internal::CaptureStdout();
    creator = std::make_unique<DeviceManagerCreator>(ports(), side->config, std::move(impl), side->seams());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Can not launch DeviceMonitor."), std::string::npos) << out;
    EXPECT_EQ(creator->findDeviceManager("", 0)->getWorkers().size(), 1u);
}

// An id that is no id is passed over like a missing one: the devices of the
// default ids are watched, not simulated ones.
TEST_F(DeviceManagerCreatorTest, AnInvalidUsbIdIsPassedOverForTheDefault)
{
    test::TempDir tree;
    test::ScopedEnv env("VEXA_USB_SYSFS_ROOT", tree.path().c_str());
    // The emulated bus is an empty directory, and the vendor id "0x0" must be treated as absent.
    side = std::make_unique<DeviceSide>(R"({"device_settings": {"device_vid": "0x0"}})");
    testing::internal::CaptureStdout();
    // No ListedMonitor is given here.
    creator = std::make_unique<DeviceManagerCreator>(ports(), side->config, nullptr, side->seams());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("use fake device instead"), std::string::npos) << out;
    // The creator falls back to the default vendor id.
    EXPECT_EQ(creator->getVid(), 0x5A1Du);
}

// The daemon's own parts: simulated devices, the real squeeze scheduler and the
// work threads load a graph end to end.
TEST_F(DeviceManagerCreatorTest, SimulatedDevicesLoadAGraphThroughTheSqueezeScheduler)
{
    side = std::make_unique<DeviceSide>(test::fastFakeSettings(R"("fake_device_number": 2)"));
    // Built without seams, so the daemon's own scheduler and work threads run.
    creator = std::make_unique<DeviceManagerCreator>(ports(), side->config);
    auto manager = creator->findDeviceManager("", 0);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getName(), "DeviceManager0");
    // Two simulated devices named Fake0 and Fake1 make a manager for class 0.
    EXPECT_EQ(manager->getDeviceList(), (std::vector<std::string>{"Fake0", "Fake1"}));
    EXPECT_EQ(manager->getWorkers().size(), 2u);

    auto g = graph("g", 0);
    ASSERT_TRUE(creator->enqueueLoadGraph(g, {}));
    ASSERT_TRUE(side->graphManager.waitLoads(1));
    EXPECT_EQ(loadCodes(side->graphManager, g), std::vector<int>{0});
    // In use while the graph is loaded, and no longer once the unload has gone through.
    EXPECT_TRUE(manager->isInUse());
    ASSERT_TRUE(creator->enqueueUnloadGraph(g, {}));
    ASSERT_TRUE(side->graphManager.waitUnloads(1));
    EXPECT_TRUE(eventually([&]() { return !manager->isInUse(); }));
}

// The daemon's schedulers and simulated devices, with plug events from the test.
class DeviceManagerCreatorSchedulingTest : public DeviceManagerCreatorTest {
protected:
    void startDaemonParts(const std::string& schedulerConfig, std::vector<DeviceDesc> devices)
    {
        // Latencies of 1 with a standard deviation of 0 keep each simulated operation short and
        // steady.
        side = std::make_unique<DeviceSide>(R"({"fake_device_settings": {"enable_fake_device": true,
            "alloc_graph_latency": 1, "load_tensor_latency": 1, "get_result_latency": 1,
            "latency_distribution_stddev": 0}, "scheduler_config": [)" + schedulerConfig + "]}");
        auto impl = std::make_unique<ListedMonitor>(std::move(devices));
        monitor = impl.get();
        // No seams: the daemon's own schedulers are used.
        creator = std::make_unique<DeviceManagerCreator>(ports(), side->config, std::move(impl));
    }
};

TEST_F(DeviceManagerCreatorSchedulingTest, PlugOutEmptiesTheWorkerThroughItsSchedulerBeforeItGoes)
{
    startDaemonParts(R"({"subclass": 2})", devicesOf(2, {"a"}));
    auto manager = creator->findDeviceManager("", 2);
    auto g = graph("g", 2);
    ASSERT_TRUE(creator->enqueueLoadGraph(g, {}));
    ASSERT_TRUE(side->graphManager.waitLoads(1));
    ASSERT_EQ(loadCodes(side->graphManager, g), std::vector<int>{0});
    WorkThread* old = manager->getWorkers().front();
    ASSERT_EQ(old->getLoadedGraphCount(), 1u);

    testing::internal::CaptureStdout();
    monitor->plugOut("a", 2);
    // The plug-in comes at once, before the old worker has been emptied.
    monitor->plugIn("a", 2);
    // The plug-out operation unloads the graph, the creator routes its report, the old
    // worker goes, and only then is the device opened again.
    const bool replaced = eventually([&]() {
        return manager->getPlugThreadCount() == 0 && manager->getWorkers().size() == 1;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(replaced) << out;
    // The unplugged device was reset once on its way out.
    EXPECT_EQ(manager->getResetTimes("a"), 1u);
    const size_t removed = out.find("Old worker(Wta) is removed");
    EXPECT_NE(removed, std::string::npos) << out;
    // The old worker's removal is logged before the new worker is created.
    EXPECT_LT(removed, out.find("create worker on device(a)"));
}

TEST_F(DeviceManagerCreatorSchedulingTest, TaggedAndPlainGraphsLandOnTheirOwnWorkers)
{
    // Graphs tagged t go to the tag slot's scheduler and others to the plain one, with a device
    // for each.
    startDaemonParts(R"({"subclass": 2, "graph_tag_map": {"t": 1}})", devicesOf(2, {"a", "b"}));
    auto manager = creator->findDeviceManager("", 2);
    auto tagged = graph("tagged", 2);
    tagged->setGraphTag("t");
    auto plain = graph("plain", 2);
    ASSERT_TRUE(creator->enqueueLoadGraph(tagged, {}));
    ASSERT_TRUE(creator->enqueueLoadGraph(plain, {}));
    ASSERT_TRUE(side->graphManager.waitLoads(2));
    EXPECT_EQ(loadCodes(side->graphManager, tagged), std::vector<int>{0});
    EXPECT_EQ(loadCodes(side->graphManager, plain), std::vector<int>{0});
    for (WorkThread* worker : manager->getWorkers()) {
        // Each worker must hold just the graph of its slot.
        const bool tagSlot = worker->getDeviceScheduler() == manager->getScheduler(DeviceManager::SLOT_TAG);
        EXPECT_EQ(worker->getLoadedGraphs(), std::set<VexaGraph*>{tagSlot ? tagged : plain})
            << worker->getName();
    }
    ASSERT_TRUE(creator->enqueueUnloadGraph(tagged, {}));
    ASSERT_TRUE(creator->enqueueUnloadGraph(plain, {}));
    ASSERT_TRUE(side->graphManager.waitUnloads(2));
}

// Accelerators on an emulated bus of the test's own: the USB monitor finds them, and
// devices appear and leave while the daemon's parts run.
class DeviceManagerCreatorEmulatorTest : public DeviceManagerCreatorTest {
protected:
    // Members are built in declaration order: the temp dir first, then m_root inside it, then the
    // environment variable pointing at it; mkdir creates the bus root.
    DeviceManagerCreatorEmulatorTest() : m_root(m_dir.file("usb")), m_env("VEXA_USB_SYSFS_ROOT", m_root.c_str())
    {
        EXPECT_EQ(::mkdir(m_root.c_str(), 0755), 0);
    }
    // The daemon's parts go before the bus does.
    ~DeviceManagerCreatorEmulatorTest() override { creator.reset(); }

    // Defaults make a booted device of subclass 2.
    void addDevice(const std::string& name, bool booted = true, int subclass = 2)
    {
        daxemu::DeviceSpec spec;
        spec.name = name;
        spec.booted = booted;
        spec.subclass = subclass;
        ASSERT_EQ(daxemu::createDevice(m_root, spec), DAX_OK) << name;
    }
    void removeDevice(const std::string& name) { ASSERT_EQ(daxemu::removeDevice(m_root, name), DAX_OK) << name; }

    // Sorted, so comparisons do not depend on worker order.
    std::vector<std::string> sortedWorkers(DeviceManager& manager)
    {
        auto names = deviceNamesOf(manager);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    test::TempDir m_dir;
    std::string m_root;
    test::ScopedEnv m_env;
};

TEST_F(DeviceManagerCreatorEmulatorTest, BootedDevicesAreOpenedAndFollowedOnTheBus)
{
    addDevice("1.3-");
    addDevice("1.4-");
    addDevice("1.5-", false); // not booted: not the daemon's
    // An empty config leaves every setting at its default.
    side = std::make_unique<DeviceSide>("");
    creator = std::make_unique<DeviceManagerCreator>(ports(), side->config);
    EXPECT_EQ(creator->getVid(), 0x5a1du);
    auto manager = creator->findDeviceManager("", 2);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getDeviceList(), (std::vector<std::string>{"1.3-", "1.4-"}));
    EXPECT_EQ(sortedWorkers(*manager), (std::vector<std::string>{"1.3-", "1.4-"}));

    // A real graph built by the emulator, so the device can load it.
    const std::vector<uint8_t> bytes = daxemu::buildGraph(daxemu::simpleGraph(64, 64));
    auto g = graph("g", 2, "", std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(creator->enqueueLoadGraph(g, {}));
    ASSERT_TRUE(side->graphManager.waitLoads(1));
    EXPECT_EQ(loadCodes(side->graphManager, g), std::vector<int>{0});

    addDevice("1.6-");
    // The new device is taken in while the daemon runs.
    ASSERT_TRUE(eventually([&]() { return sortedWorkers(*manager).size() == 3; }));
    removeDevice("1.3-");
    // The removed device's worker goes and no plug thread is left running.
    ASSERT_TRUE(eventually([&]() {
        return sortedWorkers(*manager) == std::vector<std::string>{"1.4-", "1.6-"} &&
               manager->getPlugThreadCount() == 0;
    }));
    // The removed device was reset once.
    EXPECT_EQ(manager->getResetTimes("1.3-"), 1u);

    // Back at the same port: a new worker once the old one is gone.
    addDevice("1.3-");
    ASSERT_TRUE(eventually([&]() { return sortedWorkers(*manager).size() == 3; }));
    // The graph loaded earlier is unloaded before the test ends.
    ASSERT_TRUE(creator->enqueueUnloadGraph(g, {}));
    ASSERT_TRUE(side->graphManager.waitUnloads(1));
}

} // namespace
} // namespace vexa
