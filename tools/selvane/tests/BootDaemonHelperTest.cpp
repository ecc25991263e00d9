/*
 * Tests BootDaemonHelper's device map file and named mutexes inside a SelvaneWorld test
 * environment. The cases cover creating the map, saving and restoring records, which lines
 * recovery accepts, not waiting on a boot in progress, and refusing planted symlinks. Each test
 * builds the helper inside captureStdout, and each map line has the form name|entry|firmware path.
 */
#include "tools/selvane/BootDaemonHelper.h"

#include "tools/selvane/DeviceBooter.h"
#include "tools/selvane/tests/SelvaneTestSupport.h"

#include "daxrt/src/RootLock.h"
#include "utils/FileHelper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <unistd.h>

namespace vexa {
namespace {

using test::captureStdout;
using test::readText;
using test::SelvaneWorld;

// deviceNum is set to 3 so the tests can see that it is not stored: a restored record has 0.
FirmwareConfig record(const std::string& entry, const std::string& path)
{
    FirmwareConfig c;
    c.deviceName = entry;
    c.deviceNum = 3;
    c.firmwarePath = path;
    return c;
}

struct MapFileTest : ::testing::Test {
    SelvaneWorld world;
    DeviceMonitor monitor;

    void fill(DeviceBooter& booter, const DeviceBooter::BootedDevices& devices)
    {
        // Writes the booted-devices record directly, with no boot taking place.
        booter.withBootRecord([&](DeviceBooter::BootedDevices& r) { r = devices; });
    }
};

TEST_F(MapFileTest, HelperCreatesTheMapFileAndHoldsAlive)
{
    {
        std::unique_ptr<BootDaemonHelper> helper;
        // Built inside captureStdout so its log stays out of the test output.
        captureStdout([&] { helper.reset(new BootDaemonHelper); });
        EXPECT_EQ(BootDaemonHelper::getDeviceMapPath(), world.mapPath());
        EXPECT_TRUE(fileExists(world.mapPath()));
        // A map file that did not exist is created empty.
        EXPECT_EQ(readText(world.mapPath()), "");
        EXPECT_TRUE(helper->lockReady());
        // Another thread is as good as another process for the owner check.
        test::DaemonSide daemon;
        // Run on other threads because the owner check treats another thread as it would another
        // process.
        EXPECT_TRUE(std::async(std::launch::async, [&] { return daemon.bootToolAlive(); }).get());
        EXPECT_TRUE(std::async(std::launch::async, [&] { return daemon.bootToolReady(); }).get());
    }
    // An existing map is kept as it is; the mutexes are free again after the helper.
    {
        // Written before the second helper, to show that construction keeps an existing map
        // unchanged.
        std::ofstream(world.mapPath()) << "1.3-kr7310|default|/fw/a\n";
        std::unique_ptr<BootDaemonHelper> helper;
        captureStdout([&] { helper.reset(new BootDaemonHelper); });
        EXPECT_EQ(readText(world.mapPath()), "1.3-kr7310|default|/fw/a\n");
    }
    test::DaemonSide daemon;
    // Both helpers are destroyed by now, so alive and ready are free again.
    EXPECT_FALSE(daemon.bootToolAlive());
    EXPECT_FALSE(daemon.bootToolReady());
}

TEST_F(MapFileTest, SavedRecordsComeBackInNameOrder)
{
    std::unique_ptr<BootDaemonHelper> helper;
    captureStdout([&] { helper.reset(new BootDaemonHelper); });
    DeviceBooter booter(monitor);
    // Out of name order, and two records are unusable: one has '|' in its entry and one a newline
    // in its path.
    fill(booter, {{"2.1-kr7310", record("default", "/fw/b")},
                  {"1.3-kr7310", record("default", "/fw/a")},
                  {"1.4-kr7310", record("bad|name", "/fw/c")},
                  {"1.5-kr7310", record("A", "/fw/new\nline")}});
    std::string log;
    log = captureStdout([&] { EXPECT_TRUE(helper->saveDeviceMap(world.mapPath(), booter)); });
    // Fields that would break the line format are left out, not written half.
    EXPECT_EQ(readText(world.mapPath()), "1.3-kr7310|default|/fw/a\n2.1-kr7310|default|/fw/b\n");
    // One log line for each record left out.
    EXPECT_EQ(test::countOccurrences(log, "cannot be recorded in the device map"), 2u) << log;

    DeviceBooter restored(monitor);
    captureStdout([&] { EXPECT_TRUE(helper->recoverDeviceMap(world.mapPath(), restored)); });
    const DeviceBooter::BootedDevices devices = restored.bootedDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.at("1.3-kr7310").deviceName, "default");
    EXPECT_EQ(devices.at("1.3-kr7310").firmwarePath, "/fw/a");
    // deviceNum is not in the line format, so it comes back as 0.
    EXPECT_EQ(devices.at("1.3-kr7310").deviceNum, 0);
    // Each recovered record counts as booted at startup.
    EXPECT_EQ(restored.startupBootedNum(), 2);
}

TEST_F(MapFileTest, RecoveryReadsWhatALineHolds)
{
    std::unique_ptr<BootDaemonHelper> helper;
    captureStdout([&] { helper.reset(new BootDaemonHelper); });
    struct Case {
        std::string text;
        std::map<std::string, std::string> expected; // name -> entry|path
    };
    // The cases are: an empty file gives nothing; a blank line is skipped; CRLF endings are
    // accepted and a repeated name keeps its first line; an extra field, a missing field or an
    // empty entry drops that line; a last line without a newline is read.
    const std::vector<Case> cases = {
        {"", {}},
        {"1.3-kr7310|A|/fw/a\n\n2.1-kr7310|B|/fw/b\n", {{"1.3-kr7310", "A|/fw/a"}, {"2.1-kr7310", "B|/fw/b"}}},
        {"1.3-kr7310|A|/fw/a\r\n1.3-kr7310|B|/fw/b\r\n", {{"1.3-kr7310", "A|/fw/a"}}},
        {"1.3-kr7310|A|/fw/a|extra\n2.1-kr7310|B\n3.1-kr7310||/fw/c\n4.1-kr7310|C|/fw/d",
         {{"1.3-kr7310", "A|/fw/a"}, {"4.1-kr7310", "C|/fw/d"}}},
    };
    for (const Case& c : cases) {
        std::ofstream(world.mapPath(), std::ios::trunc) << c.text;
        DeviceBooter booter(monitor);
        bool ok = false;
        captureStdout([&] { ok = helper->recoverDeviceMap(world.mapPath(), booter); });
        EXPECT_TRUE(ok) << c.text;
        std::map<std::string, std::string> got;
        for (const auto& d : booter.bootedDevices())
            got[d.first] = d.second.deviceName + "|" + d.second.firmwarePath;
        EXPECT_EQ(got, c.expected) << c.text;
        // The startup count follows the accepted lines, e.g. 2 in the fourth case.
        EXPECT_EQ(booter.startupBootedNum(), static_cast<int>(c.expected.size()));
    }
    ::unlink(world.mapPath().c_str());
    DeviceBooter booter(monitor);
    // A missing file fails, while an empty file succeeds with no records.
    EXPECT_FALSE(helper->recoverDeviceMap(world.mapPath(), booter)) << "no map file";
}

// A boot whose firmware load hangs does not hold the map up (nor with it the ready
// mutex the daemon waits for): the map records the boots that have finished.
TEST_F(MapFileTest, SavingDoesNotWaitForABootInProgress)
{
    world.addDevice("1-3");
    world.addDevice("1-4");
    std::unique_ptr<BootDaemonHelper> helper;
    captureStdout([&] { helper.reset(new BootDaemonHelper); });
    DeviceBooter booter(monitor);
    DeviceBooter::Settings settings;
    settings.firmwareConfigs = {record("default", world.defaultFirmware())};
    booter.configure(settings);

    test::StdoutCapture capture;
    // This first boot finishes before the bus is locked, so the map should hold it.
    ASSERT_TRUE(booter.bootDevice("1.3-kr7310"));
    std::future<bool> boot;
    std::future<bool> saved;
    {
        // The library's load waits for the bus's lock for as long as the test holds it.
        daxemu::RootLock bus(world.usbRoot());
        ASSERT_TRUE(bus.locked());
        boot = std::async(std::launch::async, [&] { return booter.bootDevice("1.4-kr7310"); });
        // Waits until the second boot has begun, so the save below runs while that boot is in
        // progress.
        ASSERT_TRUE(capture.waitFor("Start boot device 1.4-kr7310")) << capture.stop();
        capture.stop();
        saved = std::async(std::launch::async, [&] { return helper->saveDeviceMap(world.mapPath(), booter); });
        // The save must finish within kWaitLimit while the boot is still held up.
        ASSERT_EQ(saved.wait_for(test::kWaitLimit), std::future_status::ready) << "the map waited for the boot";
        EXPECT_TRUE(saved.get());
        // The boot is still blocked, which shows the save finished without waiting for it.
        EXPECT_EQ(boot.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // The bus lock was released when the block ended, so the stalled boot completes.
    EXPECT_TRUE(boot.get());
    // Only the boot that had finished before the save was recorded.
    EXPECT_EQ(readText(world.mapPath()), "1.3-kr7310|default|" + world.defaultFirmware() + "\n");
}

// The map file sits in a directory that everybody may write: a link planted under
// its name is never followed, neither to create, read, nor write the map.
TEST_F(MapFileTest, PlantedLinksAreNotFollowed)
{
    const std::string victim = world.path("victim");
    std::ofstream(victim) << "1.3-kr7310|A|/planted/image\n";
    // The link is planted before the helper exists, so even the map's creation meets it.
    ASSERT_EQ(::symlink(victim.c_str(), world.mapPath().c_str()), 0);

    std::unique_ptr<BootDaemonHelper> helper;
    const std::string log = captureStdout([&] { helper.reset(new BootDaemonHelper); });
    // The constructor refuses to open through the link and logs this instead.
    EXPECT_NE(log.find("Error: cannot open device map file"), std::string::npos) << log;

    DeviceBooter booter(monitor);
    // Recovery refuses the link too and restores nothing.
    captureStdout([&] { EXPECT_FALSE(helper->recoverDeviceMap(world.mapPath(), booter)); });
    EXPECT_TRUE(booter.bootedDevices().empty());

    fill(booter, {{"1.3-kr7310", record("default", "/fw/a")}});
    captureStdout([&] { EXPECT_TRUE(helper->saveDeviceMap(world.mapPath(), booter)); });
    // The save left the link's target untouched.
    EXPECT_EQ(readText(victim), "1.3-kr7310|A|/planted/image\n");
    EXPECT_EQ(readText(world.mapPath()), "1.3-kr7310|default|/fw/a\n");
    struct stat st;
    ASSERT_EQ(::lstat(world.mapPath().c_str(), &st), 0);
    // The map path now holds a regular file rather than the planted link.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

} // namespace
} // namespace vexa
