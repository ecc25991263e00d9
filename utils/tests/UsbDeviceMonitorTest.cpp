#include "utils/DeviceMonitor.h"
#include "utils/DeviceMonitorTzxImpl.h"
#include "utils/Log.h"
#include "utils/tests/UsbTestTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::PlugRecorder;
using test::ScopedEnv;
using test::UsbTestTree;

constexpr uint32_t kVid = 0x5A1D;
constexpr uint32_t kUnbooted = 0x7C42;
constexpr uint32_t kBooted = 0x9E06;
constexpr auto kMustEnd = 10s;

using Type = DeviceMonitor::PlugType;

struct Seen {
    DeviceDesc device;
    Type type;
    bool operator==(const Seen& o) const { return device == o.device && type == o.type; }
};

void PrintTo(const Seen& s, std::ostream* os)
{
    *os << (s.type == DeviceMonitor::PLUG_IN ? "in " : "out ");
    PrintTo(s.device, os);
}

// Callback 0's events but the sentinels', once a new sentinel device (bus 9,
// matched by the filter) has been reported: whatever the changes before it
// caused has been delivered by then, duplicates included.
std::vector<Seen> settle(UsbTestTree& tree, PlugRecorder& rec, uint32_t sentinelPid, unsigned& sentinels)
{
    const std::string port = std::to_string(++sentinels);
    tree.plug("9-" + port, kVid, sentinelPid, 9);
    for (size_t n = 1; rec.waitFor(n); ++n) {
        if (rec.events()[n - 1].device.name == "9." + port + "-")
            break;
    }
    std::vector<Seen> seen;
    for (const auto& e : rec.events()) {
        if (e.callback == 0 && e.device.name.compare(0, 2, "9.") != 0)
            seen.push_back({e.device, e.type});
    }
    return seen;
}

// One monitor on a fresh tree; callback 0 records into rec.
class UsbDeviceMonitorTest : public ::testing::Test {
protected:
    UsbDeviceMonitorTest() : m_env("VEXA_USB_SYSFS_ROOT", tree.root()) { Log::setLevelMask(kDefaultLogMask); }

    // Launched, watching kVid with each of the product ids.
    std::unique_ptr<DeviceMonitor> launched(std::initializer_list<uint32_t> pids)
    {
        auto monitor = std::make_unique<DeviceMonitor>();
        monitor->registerCallback(rec.callback(0));
        for (uint32_t pid : pids)
            EXPECT_TRUE(monitor->addDeviceFilter(kVid, pid));
        EXPECT_TRUE(monitor->launch());
        return monitor;
    }

    std::vector<Seen> settled(uint32_t sentinelPid = kBooted) { return settle(tree, rec, sentinelPid, m_sentinels); }

    UsbTestTree tree;
    PlugRecorder rec;

private:
    ScopedEnv m_env;
    unsigned m_sentinels = 0;
};

Seen in(const char* name, uint32_t pid, int subclass) { return {DeviceDesc(name, kVid, pid, subclass), DeviceMonitor::PLUG_IN}; }
Seen out(const char* name, uint32_t pid, int subclass) { return {DeviceDesc(name, kVid, pid, subclass), DeviceMonitor::PLUG_OUT}; }

TEST_F(UsbDeviceMonitorTest, ListsMatchingDevicesNamedByBusAndPort)
{
    tree.plug("1-3", kVid, kBooted, 2);
    tree.plug("1-3.2", kVid, kBooted, UsbTestTree::kNoInterface);
    tree.plug("1-10", kVid, kBooted, 0x12);
    tree.plug("2-1", kVid, kUnbooted, 1);
    tree.plug("1-4", 0x1234, kBooted, 3);
    // Not devices, or not whole: root hub, interface, hidden, no busnum, FIFO for an id.
    tree.write("usb1/idVendor", "5a1d\n");
    tree.write("usb1/idProduct", "9e06\n");
    tree.write("1-3:1.0/bInterfaceSubClass", "02\n");
    tree.write("1-5/idVendor", "5a1d\n");
    tree.write("1-5/idProduct", "9e06\n");
    tree.write("1-5/devpath", "5\n");
    tree.write("1-6/busnum", "1\n");
    tree.write("1-6/devpath", "6\n");
    tree.write("1-6/idProduct", "9e06\n");
    ASSERT_EQ(::mkfifo((tree.root() + "/1-6/idVendor").c_str(), 0600), 0);

    DeviceMonitor monitor;
    EXPECT_EQ(monitor.getDeviceList(kVid, kBooted),
              (std::vector<DeviceDesc>{DeviceDesc("1.3-", kVid, kBooted, 2), DeviceDesc("1.3.2-", kVid, kBooted, 0),
                                       DeviceDesc("1.10-", kVid, kBooted, 0x12)}));
    // Product 0: the vendor alone, and the descriptors carry the ids asked for.
    EXPECT_EQ(monitor.getDeviceList(kVid, 0),
              (std::vector<DeviceDesc>{DeviceDesc("1.3-", kVid, 0, 2), DeviceDesc("1.3.2-", kVid, 0, 0),
                                       DeviceDesc("1.10-", kVid, 0, 0x12), DeviceDesc("2.1-", kVid, 0, 1)}));
    EXPECT_TRUE(monitor.getDeviceList(0x9999, 0).empty());

    ScopedEnv missing("VEXA_USB_SYSFS_ROOT", tree.root() + "/nowhere");
    DeviceMonitor elsewhere;
    EXPECT_TRUE(elsewhere.getDeviceList(kVid, 0).empty());
}

TEST_F(UsbDeviceMonitorTest, ReportsArrivalsAndRemovalsToEveryCallbackInOrder)
{
    tree.plug("1-1", kVid, kBooted, 4); // present at launch: known, not reported
    auto monitor = launched({kBooted});
    PlugRecorder second;
    monitor->registerCallback(second.callback(1));

    tree.plug("1-3.2", kVid, kBooted, 2);
    ASSERT_TRUE(rec.waitFor(1));
    tree.unplug("1-3.2");
    ASSERT_TRUE(rec.waitFor(2));
    tree.unplug("1-1");
    EXPECT_EQ(settled(), (std::vector<Seen>{in("1.3.2-", kBooted, 2), out("1.3.2-", kBooted, 2),
                                            out("1.1-", kBooted, 4)}));
    ASSERT_TRUE(second.waitFor(4));
    const auto events = second.events();
    EXPECT_EQ(events[0].device, DeviceDesc("1.3.2-", kVid, kBooted, 2));
    EXPECT_EQ(events[2].device, DeviceDesc("1.1-", kVid, kBooted, 4));
    monitor->stop();
}

TEST_F(UsbDeviceMonitorTest, RemovalReportsTheClassRecordedAtArrival)
{
    auto monitor = launched({kBooted});
    tree.plug("1-3", kVid, kBooted, 5);
    ASSERT_TRUE(rec.waitFor(1));
    // The interface is already gone when the removal is looked at.
    boost::filesystem::remove_all(tree.root() + "/1-3/1-3:1.0");
    tree.unplug("1-3");
    EXPECT_EQ(settled(), (std::vector<Seen>{in("1.3-", kBooted, 5), out("1.3-", kBooted, 5)}));
}

TEST_F(UsbDeviceMonitorTest, BootGivesOnePlugOutAndOnePlugIn)
{
    tree.plug("1-3", kVid, kUnbooted, 1);
    auto monitor = launched({kUnbooted, kBooted});

    tree.replace("1-3", kVid, kBooted, 2);
    EXPECT_EQ(settled(), (std::vector<Seen>{out("1.3-", kUnbooted, 1), in("1.3-", kBooted, 2)}));
}

TEST_F(UsbDeviceMonitorTest, FiltersHold)
{
    struct Case {
        uint32_t filterPid;
        std::vector<Seen> arrivals; // removals follow in the same order
    };
    const Case cases[] = {
        {kBooted, {in("1.3-", kBooted, 2)}},
        {kUnbooted, {in("1.2-", kUnbooted, 1)}},
        {0, {in("1.2-", kUnbooted, 1), in("1.3-", kBooted, 2)}}, // the vendor alone
    };
    for (const Case& c : cases) {
        UsbTestTree caseTree;
        ScopedEnv env("VEXA_USB_SYSFS_ROOT", caseTree.root());
        PlugRecorder caseRec;
        unsigned sentinels = 0;
        const uint32_t sentinelPid = c.filterPid == 0 ? kBooted : c.filterPid;
        DeviceMonitor monitor;
        monitor.registerCallback(caseRec.callback(0));
        ASSERT_TRUE(monitor.addDeviceFilter(kVid, c.filterPid));
        ASSERT_TRUE(monitor.launch());
        caseTree.plug("1-2", kVid, kUnbooted, 1);
        caseTree.plug("1-3", kVid, kBooted, 2);
        caseTree.plug("1-4", 0x1234, kBooted, 3);
        EXPECT_EQ(settle(caseTree, caseRec, sentinelPid, sentinels), c.arrivals) << "filter pid " << c.filterPid;
        caseTree.unplug("1-2");
        caseTree.unplug("1-3");
        caseTree.unplug("1-4");
        std::vector<Seen> expected = c.arrivals;
        for (const Seen& a : c.arrivals)
            expected.push_back({a.device, DeviceMonitor::PLUG_OUT});
        const std::vector<Seen> seen = settle(caseTree, caseRec, sentinelPid, sentinels);
        EXPECT_EQ(seen, expected) << "filter pid " << c.filterPid;
    }
}

TEST_F(UsbDeviceMonitorTest, NewDeviceWaitsBrieflyForItsInterface)
{
    auto monitor = launched({kBooted});
    // The kernel adds a device before its interfaces: the class must not be read as 0.
    tree.plug("1-3", kVid, kBooted, UsbTestTree::kNoInterface);
    tree.write("1-3/1-3:1.0/bInterfaceSubClass", "06\n"); // no event of its own
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.events()[0].device, DeviceDesc("1.3-", kVid, kBooted, 6));
    // A device that never shows one is reported with class 0 after a short grace.
    tree.plug("1-4", kVid, kBooted, UsbTestTree::kNoInterface);
    ASSERT_TRUE(rec.waitFor(2));
    EXPECT_EQ(rec.events()[1].device, DeviceDesc("1.4-", kVid, kBooted, 0));
}

TEST_F(UsbDeviceMonitorTest, LaunchNeedsAFilterAndAWatchableRoot)
{
    {
        DeviceMonitor monitor;
        EXPECT_FALSE(monitor.launch());
        EXPECT_FALSE(monitor.isLaunched());
    }
    ScopedEnv missing("VEXA_USB_SYSFS_ROOT", tree.root() + "/nowhere");
    DeviceMonitor monitor;
    ASSERT_TRUE(monitor.addDeviceFilter(kVid, kBooted));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(monitor.launch());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("nowhere"), std::string::npos) << out;
    EXPECT_FALSE(monitor.isLaunched());
}

TEST_F(UsbDeviceMonitorTest, RelaunchAfterStopReportsOnlyNewChanges)
{
    auto monitor = launched({kBooted});
    tree.plug("1-1", kVid, kBooted, 1);
    ASSERT_TRUE(rec.waitFor(1));
    monitor->stop();
    tree.plug("1-2", kVid, kBooted, 2); // while stopped: taken as present at the next launch
    ASSERT_TRUE(monitor->launch());
    tree.unplug("1-1");
    EXPECT_EQ(settled(), (std::vector<Seen>{in("1.1-", kBooted, 1), out("1.1-", kBooted, 1)}));
}

// stop() joins the notification thread; it must not hold the monitor's lock while
// doing so, or a delivery waiting for that lock would never end.
TEST_F(UsbDeviceMonitorTest, StopReturnsWhileADeliveryIsUnderWay)
{
    for (int round = 0; round < 3; ++round) {
        UsbTestTree roundTree;
        ScopedEnv env("VEXA_USB_SYSFS_ROOT", roundTree.root());
        DeviceMonitor monitor;
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        int calls = 0;
        monitor.registerCallback([&](DeviceDesc, DeviceMonitor::PlugType) {
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
        });
        ASSERT_TRUE(monitor.addDeviceFilter(kVid, kBooted));
        ASSERT_TRUE(monitor.launch());
        roundTree.plug("1-1", kVid, kBooted, 1);
        roundTree.plug("1-2", kVid, kBooted, 2);
        ASSERT_EQ(entered.get_future().wait_for(kMustEnd), std::future_status::ready);
        auto stopped = std::async(std::launch::async, [&] { monitor.stop(); });
        std::this_thread::sleep_for(10ms); // let stop queue up behind the delivery
        release.set_value();
        ASSERT_EQ(stopped.wait_for(kMustEnd), std::future_status::ready) << "round " << round;
        EXPECT_FALSE(monitor.isLaunched());
    }
}

TEST_F(UsbDeviceMonitorTest, HubPollThreadOnlyForTheUnbootedPairAndStopEndsIt)
{
    struct Case {
        uint32_t pid;
        bool poll;
    };
    for (const Case c : {Case{kUnbooted, true}, Case{kBooted, false}, Case{0, false}}) {
        DeviceMonitorTzxImpl impl;
        impl.addDeviceFilter(kVid, c.pid);
        EXPECT_EQ(impl.hasPollThread(), c.poll) << std::hex << c.pid;
        // The poll thread sleeps up to 10 s between passes; stop must not wait that out.
        auto stopped = std::async(std::launch::async, [&] { impl.stop(); });
        ASSERT_EQ(stopped.wait_for(kMustEnd), std::future_status::ready);
        EXPECT_FALSE(impl.hasPollThread());
    }
}

TEST(UsbArrivalBurst, PollIsPostedAtTheStartOfEachBurst)
{
    test::TempDir dir;
    ScopedEnv env("VEXA_USB_SYSFS_ROOT", dir.path());
    DeviceMonitorTzxImpl impl;
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    struct Step {
        std::chrono::milliseconds at;
        bool posted;
    };
    const Step steps[] = {
        {0ms, true},       // first arrival
        {500ms, false},    // 500 ms later: same burst
        {3000ms, true},    // 2500 ms after the previous
        {5000ms, false},   // exactly 2000 ms: still the same burst
        {5000ms, true},    // the same millisecond again posts (0 ms)
        {7001ms, true},
    };
    for (const Step& s : steps)
        EXPECT_EQ(impl.noteArrival(t0 + s.at), s.posted) << s.at.count();
}

TEST(UsbKernelTree, WatchesTheKernelsDeviceEvents)
{
    ScopedEnv env("VEXA_USB_SYSFS_ROOT", nullptr);
    DeviceMonitor monitor;
    ASSERT_TRUE(monitor.addDeviceFilter(kVid, kBooted));
    ASSERT_TRUE(monitor.launch());
    monitor.getDeviceList(kVid, kBooted); // whatever the machine has; never fails
    auto stopped = std::async(std::launch::async, [&] { monitor.stop(); });
    ASSERT_EQ(stopped.wait_for(kMustEnd), std::future_status::ready);
}

} // namespace
} // namespace vexa
