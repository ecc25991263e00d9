/*
 * Tests DeviceBooter against the emulated bus that SelvaneWorld sets up. A bus entry such as "1-3"
 * appears as device "1.3-", which the booter addresses as "1.3-kr7310". Small builders make
 * firmware entries, short timings and settings for the emulated vendor and product ids, and each
 * booter is configured before use. Faults queued with daxemu::addFault make a named emulated call
 * fail or stall for a device prefix, which drives load failures, retries and hangs. Most output is
 * caught with captureStdout and searched for the booter's exact log lines.
 */
#include "tools/selvane/DeviceBooter.h"

#include "tools/selvane/tests/SelvaneTestSupport.h"

#include <gtest/gtest.h>

#include <climits>

namespace vexa {
namespace {

using test::captureStdout;
using test::SelvaneWorld;

// Builds one firmware entry whose deviceNum is how many devices it may boot; the cases below show
// that an entry named "default" takes whatever the total leaves over.
FirmwareConfig fw(const std::string& name, int num, const std::string& path = "/fw/image")
{
    FirmwareConfig c;
    c.deviceName = name;
    c.deviceNum = num;
    c.firmwarePath = path;
    return c;
}

// Short intervals keep the scan, retry and start-up loops quick; reloadTimeout bounds a hanging
// reload, and one test lowers it to 100 ms.
DeviceBooter::Timing fastTiming()
{
    DeviceBooter::Timing t;
    t.scanInterval = std::chrono::milliseconds(20);
    t.retryPause = std::chrono::milliseconds(1);
    t.reloadTimeout = std::chrono::milliseconds(2000);
    t.startupRound = std::chrono::milliseconds(20);
    return t;
}

// Unbooted and booted devices share the emulated vendor id and differ only by product id; hotplug
// selects the mode in which loadFirmware retries busy devices.
DeviceBooter::Settings settings(std::vector<FirmwareConfig> configs, bool hotplug = false)
{
    DeviceBooter::Settings s;
    s.unbootVid = daxemu::kVendorId;
    s.unbootPid = daxemu::kUnbootedProductId;
    s.bootedVid = daxemu::kVendorId;
    s.bootedPid = daxemu::kBootedProductId;
    s.hotplug = hotplug;
    s.firmwareConfigs = std::move(configs);
    return s;
}

// The emulated bus and a monitor on it (the monitor reads the bus root when built).
struct BooterTest : ::testing::Test {
    // Declared before monitor because members are built in declaration order, so the bus exists by
    // the time the monitor reads its root.
    SelvaneWorld world;
    DeviceMonitor monitor;
};

// Renders entries as "name:count" so that list order and remaining counts compare in one
// assertion.
std::vector<std::string> names(const std::vector<FirmwareConfig>& configs)
{
    std::vector<std::string> out;
    for (const FirmwareConfig& c : configs)
        out.push_back(c.deviceName + ":" + std::to_string(c.deviceNum));
    return out;
}

// checkDeviceNums returns the count to wait for, or -1. With a default entry and a positive total
// it returns the total: for A:2, B:3 and default with total 8, default gets 8 - 5 = 3. With total
// 0 the default gets INT_MAX. Otherwise it returns the sum of the explicit counts. A sum above a
// positive total, a negative total, or a sum past INT_MAX gives -1. In these cases the list is
// reordered only when a default entry is present: falling counts first, default last.
TEST_F(BooterTest, CheckDeviceNumsSettlesTheDefaultEntry)
{
    struct Case {
        int total;
        std::vector<FirmwareConfig> configs;
        int expected;
        bool hasDefault;
        std::vector<std::string> order;
    };
    const std::string intMax = std::to_string(INT_MAX);
    const std::vector<Case> cases = {
        {8, {fw("A", 2), fw("B", 3)}, 5, false, {"A:2", "B:3"}},
        {8, {fw("A", 2), fw("default", 0), fw("B", 3)}, 8, true, {"B:3", "A:2", "default:3"}},
        {0, {fw("A", 1), fw("default", 0)}, 1, true, {"A:1", "default:" + intMax}},
        {0, {fw("A", 1)}, 1, false, {"A:1"}},
        {0, {}, 0, false, {}},
        {8, {}, 0, false, {}},
        {4, {fw("A", 2), fw("B", 3)}, -1, false, {"A:2", "B:3"}},
        {-1, {fw("A", 1)}, -1, false, {"A:1"}},
        // Counts whose sum passes the int range are refused, not wrapped.
        {0, {fw("A", INT_MAX), fw("B", 5)}, -1, false, {"A:" + intMax, "B:5"}},
    };
    for (const Case& c : cases) {
        DeviceBooter booter(monitor, fastTiming());
        booter.configure(settings(c.configs));
        // Starts opposite to the expected value, so the check proves that checkDeviceNums writes
        // hasDefault in every case.
        bool hasDefault = !c.hasDefault;
        int result = 0;
        const std::string log = captureStdout([&] { result = booter.checkDeviceNums(c.total, hasDefault); });
        SCOPED_TRACE("total " + std::to_string(c.total) + "\n" + log);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(hasDefault, c.hasDefault);
        EXPECT_EQ(names(booter.firmwareConfigs()), c.order);
        // Each entry is logged once on a "[Firmware Config]" line, except that a negative total
        // logs none.
        EXPECT_EQ(test::countOccurrences(log, "[Firmware Config] deviceName="), c.total < 0 ? 0u : c.configs.size());
    }
    // Matches the exact wording of the refusal for a sum of 5 against a total of 4.
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({fw("A", 2), fw("B", 3)}));
    bool hasDefault = false;
    EXPECT_NE(captureStdout([&] { booter.checkDeviceNums(4, hasDefault); })
                  .find("Error: Requested 5 devices for all firmwares but total device numser is 4."),
              std::string::npos);
}

// Entries are used in list order while their count lasts; a failed load keeps the count.
TEST_F(BooterTest, BootsWithEachEntryWhileItsCountLasts)
{
    const std::string a = world.firmware("a.zlpak");
    const std::string b = world.firmware("b.zlpak");
    for (const char* entry : {"1-1", "1-2", "1-3", "1-4", "1-5", "1-6"})
        world.addDevice(entry);
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({fw("A", 2, a), fw("B", 3, b)}));
    bool hasDefault = false;
    // Leaves A:2 then B:3, five devices in all.
    captureStdout([&] { ASSERT_EQ(booter.checkDeviceNums(8, hasDefault), 5); });

    // Makes the first firmware load on device 1.1- fail with -7, once only.
    ASSERT_EQ(daxemu::addFault(world.usbRoot(), "1.1-", "fail daxDeviceLoadFirmwareWithPath -7 count=1"), DAX_OK);
    std::string log = captureStdout([&] { EXPECT_FALSE(booter.bootDevice("1.1-kr7310")); });
    EXPECT_NE(log.find("Error: Device 1.1-kr7310 boot failed, firmware=" + a), std::string::npos) << log;
    // The failed boot did not use up A's count.
    EXPECT_EQ(names(booter.firmwareConfigs()), (std::vector<std::string>{"A:2", "B:3"}));

    // bootDevice returns true for all six names. Devices 1.1- and 1.2- use A, and 1.3- to 1.5- use
    // B. For 1.6- every count is already zero, so no boot starts, which is why "Start boot device"
    // appears five times.
    log = captureStdout([&] {
        for (const char* name : {"1.1-kr7310", "1.2-kr7310", "1.3-kr7310", "1.4-kr7310", "1.5-kr7310", "1.6-kr7310"})
            EXPECT_TRUE(booter.bootDevice(name)) << name;
    });
    EXPECT_TRUE(world.bootedWith("1.1-", a));
    EXPECT_TRUE(world.bootedWith("1.2-", a));
    EXPECT_TRUE(world.bootedWith("1.3-", b));
    EXPECT_TRUE(world.bootedWith("1.5-", b));
    EXPECT_FALSE(world.device("1.6-").booted()) << "nothing was left to boot it with";
    EXPECT_EQ(test::countOccurrences(log, "Start boot device"), 5u);
    EXPECT_NE(log.find("Device 1.3-kr7310 boot success, firmware=" + b), std::string::npos);
    EXPECT_EQ(names(booter.firmwareConfigs()), (std::vector<std::string>{"A:0", "B:0"}));

    const DeviceBooter::BootedDevices booted = booter.bootedDevices();
    ASSERT_EQ(booted.size(), 5u);
    EXPECT_EQ(booted.at("1.2-kr7310").deviceName, "A");
    // Booting 1.1- took A from 2 to 1 before 1.2- booted, so the record holds 1.
    EXPECT_EQ(booted.at("1.2-kr7310").deviceNum, 1) << "the count at the time of the boot";
    EXPECT_EQ(booted.at("1.5-kr7310").firmwarePath, b);
}

// Busy answers (-1, -2) are tried three times in hot-plug mode only; other failures once.
TEST_F(BooterTest, LoadFirmwareRetriesBusyDevicesInHotplugModeOnly)
{
    // code is the emulated load result and failures is how often it is returned. failuresLeft is
    // the fault count still unused afterwards, which shows how many attempts were made.
    struct Case {
        bool hotplug;
        int code;
        int failures;
        bool loaded;
        int failuresLeft;
    };
    // In hot-plug mode, -1 twice is followed by success on the third attempt, and -2 three times
    // uses all three attempts. A -7 is tried once in either mode and leaves 2 unused.
    const std::vector<Case> cases = {
        {false, -1, 3, false, 2}, {true, -1, 2, true, 0}, {true, -2, 3, false, 0},
        {true, -7, 3, false, 2},  {false, 0, 0, true, 0},
    };
    int port = 1;
    for (const Case& c : cases) {
        // A fresh port per case keeps one case's leftover fault off the next case's device.
        const std::string name = "2." + std::to_string(port) + "-";
        world.addDevice("2-" + std::to_string(port++));
        if (c.failures > 0) {
            ASSERT_EQ(daxemu::addFault(world.usbRoot(), name,
                                       "fail daxDeviceLoadFirmwareWithPath " + std::to_string(c.code) +
                                           " count=" + std::to_string(c.failures)),
                      DAX_OK);
        }
        DeviceBooter booter(monitor, fastTiming());
        // No firmware entries are needed, since loadFirmware takes the image path directly.
        booter.configure(settings({}, c.hotplug));
        SCOPED_TRACE(name + (c.hotplug ? " hotplug" : " scan"));
        EXPECT_EQ(booter.loadFirmware(name + "kr7310", world.defaultFirmware()), c.loaded);
        const std::vector<daxemu::FaultRule> left = daxemu::listFaults(world.usbRoot(), name);
        EXPECT_EQ(left.empty() ? 0 : left.front().count, c.failuresLeft);
        EXPECT_EQ(world.device(name).booted(), c.loaded);
    }
}

// A device that was booted and comes back unbooted gets its recorded image again,
// without using up a count or moving the last boot time.
TEST_F(BooterTest, RecordedDevicesAreReloadedWithTheirFirmware)
{
    const std::string a = world.firmware("a.zlpak");
    const std::string b = world.firmware("b.zlpak");
    world.addDevice("1-3");
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({fw("A", 1, a), fw("B", 1, b)}));
    // Boots 1.3- with A, taking A's count from 1 to 0.
    captureStdout([&] { EXPECT_TRUE(booter.bootDevice("1.3-kr7310")); });
    ASSERT_TRUE(world.bootedWith("1.3-", a));

    // Resetting every device brings 1.3- back unbooted while the booter still holds its record.
    ASSERT_EQ(daxDeviceResetAll(), DAX_OK);
    ASSERT_FALSE(world.device("1.3-").booted());
    const std::string log = captureStdout([&] {
        // Finds 1.3- in the booted record and reloads image a; a name never booted is refused with
        // an error line.
        booter.bootOrRebootDevice("1.3-kr7310");
        EXPECT_FALSE(booter.rebootDevice("9.9-kr7310"));
    });
    EXPECT_TRUE(world.bootedWith("1.3-", a)) << log;
    EXPECT_NE(log.find("Device 1.3-kr7310 reload success."), std::string::npos) << log;
    EXPECT_NE(log.find("Error: Can not find Device 9.9-kr7310 in booted device list."), std::string::npos);
    // B still at 1 shows that the reload took no count.
    EXPECT_EQ(names(booter.firmwareConfigs()), (std::vector<std::string>{"A:0", "B:1"}));

    ASSERT_EQ(daxDeviceResetAll(), DAX_OK);
    // A failing load makes rebootDevice return false and log the reload error.
    ASSERT_EQ(daxemu::addFault(world.usbRoot(), "1.3-", "fail daxDeviceLoadFirmwareWithPath -7 count=1"), DAX_OK);
    EXPECT_NE(captureStdout([&] { EXPECT_FALSE(booter.rebootDevice("1.3-kr7310")); })
                  .find("Error: Device 1.3-kr7310 reload failed."),
              std::string::npos);
}

// A reload that outlasts reloadTimeout ends the whole process with code 0, so std::exit(5) is
// never reached.
TEST_F(BooterTest, ReloadThatHangsEndsTheProcessWithExitCode0)
{
    world.addDevice("1-3");
    DeviceBooter::Timing timing = fastTiming();
    timing.reloadTimeout = std::chrono::milliseconds(100);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            DeviceBooter booter(monitor, timing);
            booter.configure(settings({fw("A", 1, world.defaultFirmware())}));
            booter.bootDevice("1.3-kr7310");
            daxDeviceResetAll();
            daxemu::addFault(world.usbRoot(), "1.3-", "stall daxDeviceLoadFirmwareWithPath ms=3000");
            booter.rebootDevice("1.3-kr7310");
            std::exit(5);
        },
        ::testing::ExitedWithCode(0), "");
}

// Plug-out events and unknown product ids leave a device alone, while a plug-in of the unbooted
// product id boots it.
TEST_F(BooterTest, PlugInEventsOfKnownProductsBootTheirDevice)
{
    world.addDevice("1-3");
    world.addDevice("1-4");
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({fw("default", 0, world.defaultFirmware())}, true));
    bool hasDefault = false;
    // With total 0 the default entry gets INT_MAX, so its count never runs out here.
    captureStdout([&] { booter.checkDeviceNums(0, hasDefault); });
    DeviceBooter::PlugCallback callback(booter);
    captureStdout([&] {
        callback(DeviceDesc("1.3-", daxemu::kVendorId, daxemu::kUnbootedProductId, 0), DeviceMonitor::PLUG_OUT);
        callback(DeviceDesc("1.3-", daxemu::kVendorId, 0x1234, 0), DeviceMonitor::PLUG_IN);
        // Reported twice: the second report finds the device booted and leaves it.
        callback(DeviceDesc("1.4-", daxemu::kVendorId, daxemu::kUnbootedProductId, 0), DeviceMonitor::PLUG_IN);
        callback(DeviceDesc("1.4-", daxemu::kVendorId, daxemu::kUnbootedProductId, 0), DeviceMonitor::PLUG_IN);
        booter.stopWork();
    });
    EXPECT_FALSE(world.device("1.3-").booted());
    EXPECT_TRUE(world.bootedWith("1.4-", world.defaultFirmware()));
    EXPECT_EQ(booter.bootedDevices().size(), 1u);
    // bootName adds the suffix, putting in a '-' only when the name lacks a trailing one, and
    // gives an empty name for the booted product id.
    EXPECT_EQ(DeviceBooter::bootName("1.3-", daxemu::kUnbootedProductId), "1.3-kr7310");
    EXPECT_EQ(DeviceBooter::bootName("Fake0", daxemu::kUnbootedProductId), "Fake0-kr7310");
    EXPECT_EQ(DeviceBooter::bootName("1.3-", daxemu::kBootedProductId), "");
}

TEST_F(BooterTest, ScanThreadBootsListedDevices)
{
    world.addDevice("1-3");
    // The second argument adds 2-1 as an already booted device.
    world.addDevice("2-1", true);
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({fw("default", 0, world.defaultFirmware())}));
    bool hasDefault = false;
    captureStdout([&] { booter.checkDeviceNums(0, hasDefault); });
    captureStdout([&] {
        booter.startScan();
        // The scan runs on its own thread, so the test polls until 1.3- is booted and only then
        // stops it.
        EXPECT_TRUE(test::waitUntil([&] { return world.device("1.3-").booted(); }));
        booter.stopScanThread();
    });
    EXPECT_EQ(booter.bootedDevices().size(), 1u) << "the booted device is not the scan's";
}

// The start-up wait ends once every requested device is booted and back on the bus,
// or when no boot has happened for the time-out.
TEST_F(BooterTest, StartupWaitEndsOnTheCountOrWhenIdle)
{
    // met is the expected result of waitForStartup, and atLeast is the least time the wait must
    // take.
    struct Case {
        int total;
        std::vector<FirmwareConfig> configs;
        int timeoutMs;
        bool met;
        std::chrono::milliseconds atLeast;
    };
    // With nothing requested and no default, the wait ends at once. With a default and total 0, it
    // runs until 150 ms pass without a boot and still counts as met. With one requested device
    // that never appears, it fails after 150 ms, which the error line reports as 0 seconds.
    const std::vector<Case> cases = {
        {0, {}, 60000, true, std::chrono::milliseconds(0)},
        {0, {fw("default", 0)}, 150, true, std::chrono::milliseconds(150)},
        {1, {fw("A", 1)}, 150, false, std::chrono::milliseconds(150)},
    };
    for (const Case& c : cases) {
        DeviceBooter booter(monitor, fastTiming());
        booter.configure(settings(c.configs));
        bool hasDefault = false;
        // checkDeviceNums yields 0, 0 and 1 in the three cases, and that becomes the requested
        // count.
        captureStdout([&] { booter.setRequestedDeviceNum(booter.checkDeviceNums(c.total, hasDefault)); });
        // The idle time-out is measured from this mark.
        booter.markBootTime();
        const auto start = std::chrono::steady_clock::now();
        bool met = false;
        const std::string log = captureStdout([&] { met = booter.waitForStartup(c.timeoutMs, c.total, hasDefault); });
        EXPECT_EQ(met, c.met) << log;
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
        EXPECT_EQ(log.find("Error: Requested (1) devices but only found (0) devices within 0 seconds timeout.") !=
                      std::string::npos,
                  !c.met)
            << log;
    }
}

TEST_F(BooterTest, StartupWaitCountsBootsAndBootedDevicesOnTheBus)
{
    world.addDevice("1-3");
    world.addDevice("1-4");
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({fw("default", 0, world.defaultFirmware())}));
    bool hasDefault = false;
    // With a default entry and total 2, checkDeviceNums returns 2, and the scan has to boot both
    // devices.
    captureStdout([&] { booter.setRequestedDeviceNum(booter.checkDeviceNums(2, hasDefault)); });
    booter.markBootTime();
    bool met = false;
    captureStdout([&] {
        booter.startScan();
        met = booter.waitForStartup(60000, 2, hasDefault);
    });
    EXPECT_TRUE(met);
    EXPECT_EQ(booter.startupBootedNum(), 2);
}

TEST_F(BooterTest, WorkingDeviceCheckAfterStartup)
{
    world.addDevice("1-3", true);
    DeviceBooter booter(monitor, fastTiming());
    booter.configure(settings({}));
    booter.setRequestedDeviceNum(2);
    // Before setStartupDone, checkWorkingDevices prints nothing even though fewer devices work
    // than requested.
    EXPECT_EQ(captureStdout([&] { booter.checkWorkingDevices(); }), "") << "not before start-up is done";
    booter.setStartupDone();
    EXPECT_NE(captureStdout([&] { booter.checkWorkingDevices(); })
                  .find("Error: Still only (0) devices working but requested (2) devices to be used."),
              std::string::npos);

    // Nothing requested: a booted device that start-up did not count is reported.
    booter.setRequestedDeviceNum(0);
    // With 1-3 counted by start-up nothing is printed; resetting the count to 0 below leaves the
    // same device uncounted.
    booter.setStartupBootedNum(1);
    EXPECT_EQ(captureStdout([&] { booter.checkWorkingDevices(); }), "");
    booter.setStartupBootedNum(0);
    EXPECT_NE(captureStdout([&] { booter.checkWorkingDevices(); })
                  .find("Some device may not work. Please set 'startup_wait_timeout' larger in configure file."),
              std::string::npos);
}

} // namespace
} // namespace vexa
