// The selvane program end to end: real processes against emulated devices, with the
// test playing the daemon's side of the mutexes.
#include "tools/selvane/tests/SelvaneTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vexa {
namespace {

using test::DaemonSide;
using test::readText;
using test::SelvaneProcess;
using test::SelvaneWorld;
using test::waitUntil;

using std::chrono::milliseconds;

std::string config(const std::string& mode, int total, int timeoutMs, const std::string& firmware,
                   const std::string& extraSettings = "")
{
    return "{\n"
           "  \"selvane_settings\": {\"work_mode\": \"" + mode + "\", \"total_device_num\": " + std::to_string(total) +
           ", \"startup_wait_timeout\": " + std::to_string(timeoutMs) + extraSettings + "},\n"
           "  \"firmware_settings\": [" + firmware + "]\n"
           "}\n";
}

const char* kDefaultFirmware = R"({"name": "default", "num": 0, "path": "default"})";

struct SelvaneProgramTest : ::testing::Test {
    SelvaneWorld world;
    DaemonSide daemon;

    // Starts the boot tool as the daemon does: start_exit held, then --auxiliary.
    std::unique_ptr<SelvaneProcess> startAuxiliary(std::vector<std::string> args = {})
    {
        EXPECT_TRUE(daemon.startExit.tryLock());
        args.insert(args.begin(), "--auxiliary");
        return std::make_unique<SelvaneProcess>(world, args);
    }

    bool becomesReady(SelvaneProcess& selvane, milliseconds limit = test::kWaitLimit)
    {
        return waitUntil([&] { return daemon.bootToolReady() || !selvane.running(); }, limit) &&
               daemon.bootToolReady();
    }

    // The daemon's stop: the boot tool ends by itself with 0.
    void stopAndExpectNormalEnd(SelvaneProcess& selvane)
    {
        daemon.startExit.unlock();
        EXPECT_EQ(selvane.wait(), 0) << selvane.out();
        EXPECT_NE(selvane.out().find("Info: Selvane stops normally."), std::string::npos);
        EXPECT_FALSE(daemon.bootToolAlive());
        EXPECT_FALSE(daemon.bootToolReady());
    }
};

TEST_F(SelvaneProgramTest, HelpAndMissingInstallDirExitWith2)
{
    SelvaneProcess help(world, {"--help"}, "help");
    EXPECT_EQ(help.wait(), 2);
    EXPECT_NE(help.out().find("[options]\n\nOptions:\n"), std::string::npos) << help.out();

    test::ScopedEnv noInstall("VEXA_INSTALL_DIR", nullptr);
    SelvaneProcess orphan(world, {}, "orphan");
    EXPECT_EQ(orphan.wait(), 2);
    EXPECT_EQ(orphan.err(), "## Error: Please specify VEXA_INSTALL_DIR to VEXA install path.\n"
                            "   example:\n"
                            "       $ export VEXA_INSTALL_DIR=/path/to/vexa/install/dir\n\n");
    EXPECT_FALSE(daemon.bootToolAlive());
}

// Scan mode: every unbooted device (and every booted one, which platform start-up
// resets) is booted, the map file records them, and the handshake runs to the end.
TEST_F(SelvaneProgramTest, ScanModeBootsDevicesWritesTheMapAndFollowsTheDaemon)
{
    world.writeConfig(config("scan", 3, 20000, kDefaultFirmware));
    world.addDevice("2-1");
    world.addDevice("1-3");
    world.addDevice("1-4", true);
    auto selvane = startAuxiliary();
    ASSERT_TRUE(becomesReady(*selvane)) << selvane->out();
    const std::string fw = world.defaultFirmware();
    for (const char* name : {"1.3-", "1.4-", "2.1-"})
        EXPECT_TRUE(world.bootedWith(name, fw)) << name;
    EXPECT_EQ(readText(world.mapPath()),
              "1.3-kr7310|default|" + fw + "\n1.4-kr7310|default|" + fw + "\n2.1-kr7310|default|" + fw + "\n");
    EXPECT_TRUE(daemon.bootToolAlive());
    EXPECT_TRUE(selvane->running()) << "an auxiliary boot tool runs while the daemon holds start_exit";
    stopAndExpectNormalEnd(*selvane);
}

// A restarted boot tool takes the record of the last run: devices it names get
// their recorded image back, others are booted from the list, the map stays.
TEST_F(SelvaneProgramTest, RecoverReloadsRecordedFirmwareAndKeepsTheMap)
{
    const std::string recorded = world.firmware("recorded.zlpak");
    const std::string map = "1.3-kr7310|special|" + recorded + "\n";
    std::ofstream(world.mapPath()) << map;
    world.writeConfig(config("scan", 0, 60000, kDefaultFirmware));
    world.addDevice("1-3");
    world.addDevice("2-1");
    auto selvane = startAuxiliary({"--recover"});
    // Ready well before the minute of start-up wait a fresh start would take.
    ASSERT_TRUE(becomesReady(*selvane)) << "no start-up wait when recovering\n" << selvane->out();
    EXPECT_TRUE(waitUntil([&] { return world.device("1.3-").booted() && world.device("2.1-").booted(); }));
    EXPECT_TRUE(world.bootedWith("1.3-", recorded));
    EXPECT_TRUE(world.bootedWith("2.1-", world.defaultFirmware()));
    EXPECT_EQ(readText(world.mapPath()), map);
    stopAndExpectNormalEnd(*selvane);
    const std::string out = selvane->out();
    EXPECT_NE(out.find("Selvane tries to recover previous state."), std::string::npos);
    EXPECT_NE(out.find("Device 1.3-kr7310 reload success."), std::string::npos) << out;
}

// Hot-plug mode: devices present at the start (unbooted, or booted and reset by the
// platform start-up) and devices plugged in later are all booted.
TEST_F(SelvaneProgramTest, HotplugModeBootsPresentAndArrivingDevices)
{
    world.writeConfig(config("hotplug", 3, 20000, kDefaultFirmware));
    world.addDevice("1-3");
    world.addDevice("1-4", true);
    auto selvane = startAuxiliary();
    ASSERT_TRUE(waitUntil([&] { return world.device("1.3-").booted() && world.device("1.4-").booted(); }))
        << selvane->out();
    EXPECT_FALSE(daemon.bootToolReady()) << "one requested device is still missing";
    world.addDevice("3-2");
    ASSERT_TRUE(becomesReady(*selvane)) << selvane->out();
    EXPECT_TRUE(world.bootedWith("3.2-", world.defaultFirmware()));
    const std::string fw = world.defaultFirmware();
    EXPECT_EQ(readText(world.mapPath()),
              "1.3-kr7310|default|" + fw + "\n1.4-kr7310|default|" + fw + "\n3.2-kr7310|default|" + fw + "\n");
    stopAndExpectNormalEnd(*selvane);
}

TEST_F(SelvaneProgramTest, HotplugRecoverReloadsRecordedDevicesBeforeItIsReady)
{
    const std::string recorded = world.firmware("recorded.zlpak");
    std::ofstream(world.mapPath()) << "1.3-kr7310|special|" << recorded << "\n";
    world.writeConfig(config("hotplug", 1, 60000, kDefaultFirmware));
    world.addDevice("1-3");
    auto selvane = startAuxiliary({"--recover"});
    ASSERT_TRUE(becomesReady(*selvane)) << selvane->out();
    EXPECT_TRUE(world.bootedWith("1.3-", recorded));
    stopAndExpectNormalEnd(*selvane);
}

TEST_F(SelvaneProgramTest, StartupFailuresExitWith2WithoutBecomingReady)
{
    const std::string abortOnCount = R"(, "abort_if_device_num_not_met": true)";
    const std::string abortOnReset = R"(, "abort_if_hw_reset_failed": true)";
    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> args;
        std::string platformFault;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no firmware", config("scan", 8, 1000, ""), {}, "",
         "Error: 8 devices are wanted (selvane_settings.total_device_num) but firmware_settings lists no usable "
         "firmware to boot them with, exits now."},
        {"too few devices", config("scan", 1, 300, kDefaultFirmware, abortOnCount), {}, "",
         "Error: Startup device failed abort enabled, exits now."},
        {"reset failed", config("scan", 0, 300, "", abortOnReset), {}, "fail daxPlatformInit -12",
         "Error: VEXA hardware initialization failed, exits now."},
        {"init failed", config("scan", 0, 300, ""), {}, "fail daxPlatformInit -2",
         "Error: VEXA hardware initialization failed, exits now."},
        {"unreadable map", config("scan", 0, 300, ""), {"--recover"}, "",
         "Error: Selvane recover failed, exits now."},
    };
    // A map file that is a planted link is not one to recover from.
    ASSERT_EQ(::symlink(world.path("elsewhere").c_str(), world.mapPath().c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.writeConfig(c.config);
        daxemu::clearFaults(world.usbRoot(), "");
        if (!c.platformFault.empty()) {
            ASSERT_EQ(daxemu::addFault(world.usbRoot(), "", c.platformFault), DAX_OK);
        }
        std::vector<std::string> args = c.args;
        args.push_back("--auxiliary");
        ASSERT_TRUE(daemon.startExit.tryLock());
        SelvaneProcess selvane(world, args, "failure");
        EXPECT_EQ(selvane.wait(), 2) << selvane.out();
        daemon.startExit.unlock();
        EXPECT_FALSE(daemon.bootToolAlive());
        if (!c.expected.empty()) {
            EXPECT_NE(selvane.out().find(c.expected), std::string::npos) << selvane.out();
        }
    }

    test::ScopedEnv noTemporaryDirectory("TMPDIR", world.path("missing"));
    ASSERT_TRUE(daemon.startExit.tryLock());
    SelvaneProcess selvane(world, {"--auxiliary"}, "failure");
    EXPECT_EQ(selvane.wait(), 2) << selvane.out();
    daemon.startExit.unlock();
}

// A command line or a configuration the tool cannot follow ends it with 2 and a line
// that names the problem, before it takes any mutex.
TEST_F(SelvaneProgramTest, BadCommandLinesAndConfigurationsExitWith2NamingTheProblem)
{
    const std::string missing = world.path("missing.config");
    const std::string broken = world.path("broken.config");
    {
        std::ofstream(broken) << "{\"selvane_settings\": {\"total_device_num\": 2,}}\n";
    }
    // The settings at the top level, where nothing reads them, and no firmware list.
    const std::string misplaced = R"({"work_mode": "scan"})";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"unknown option", {"--bogus"}, "", {"unrecognised option '--bogus'"}},
        {"stray token", {"--auxiliary", "extra"}, "", {"Invalid commandline, detailed error:"}},
        {"missing file", {"-c", missing}, "",
         {"Error: config file '" + missing + "' is not exist",
          "Error: config file '" + missing + "' given with --config-file cannot be used, exits now."}},
        {"broken JSON", {"-c", broken}, "",
         {"Error: config file '" + broken + "' is not in json format: line 1, column 45: expected key string"}},
        {"misplaced settings", {}, misplaced,
         {"unknown key 'work_mode' (value 'scan') is ignored.",
          "Error: 8 devices are wanted (selvane_settings.total_device_num) but firmware_settings lists no "
          "usable firmware to boot them with, exits now."}},
        {"mistyped work mode", {}, config("Hotplug", 8, 1000, ""),
         {"key 'selvane_settings.work_mode' has value 'Hotplug', which is not one of \"scan\" \"hotplug\"; "
          "'scan' (the default) is used."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.writeConfig(c.config.empty() ? config("scan", 0, 300, "") : c.config);
        SelvaneProcess selvane(world, c.args, "refused");
        EXPECT_EQ(selvane.wait(), 2) << selvane.out();
        const std::string out = selvane.out() + selvane.err();
        for (const std::string& line : c.expected)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour codes in a file";
        EXPECT_FALSE(daemon.bootToolAlive());
    }

    // A bus it cannot watch in hot-plug mode is a failure, not a normal stop.
    test::ScopedEnv noBus("VEXA_USB_SYSFS_ROOT", world.path("nobus"));
    world.writeConfig(config("hotplug", 0, 300, kDefaultFirmware));
    SelvaneProcess selvane(world, {"--auxiliary"}, "nobus");
    EXPECT_EQ(selvane.wait(), 2) << selvane.out();
    EXPECT_NE(selvane.out().find("Error: Selvane cannot watch the bus for plug-in events (hotplug work mode), exits "
                                 "now."),
              std::string::npos)
        << selvane.out();
    EXPECT_EQ(selvane.out().find("stops normally"), std::string::npos) << selvane.out();
}

// Without the abort switches the tool goes on with what it has.
TEST_F(SelvaneProgramTest, ResetFailureAndMissingDevicesAreToleratedByDefault)
{
    world.writeConfig(config("scan", 1, 300, kDefaultFirmware));
    ASSERT_EQ(daxemu::addFault(world.usbRoot(), "", "fail daxPlatformInit -12"), DAX_OK);
    auto selvane = startAuxiliary();
    ASSERT_TRUE(becomesReady(*selvane)) << selvane->out();
    const std::string out = selvane->out();
    EXPECT_NE(out.find("Warn: VEXA hardware reset failed, run without hardware reset support."), std::string::npos);
    EXPECT_NE(out.find("Error: Requested (1) devices but only found (0) devices within 0 seconds timeout."),
              std::string::npos);
    EXPECT_NE(out.find("Error: Startup device failed abort disabled, run with left devices."), std::string::npos);
    stopAndExpectNormalEnd(*selvane);
}

// A second boot tool waits for the first one's alive mutex; without --auxiliary it
// then runs until it is ended from outside.
TEST_F(SelvaneProgramTest, WaitsWhileAnotherBootToolIsAliveAndRunsOnWithoutTheDaemon)
{
    world.writeConfig(config("scan", 0, 300, ""));
    ASSERT_TRUE(daemon.alive.tryLock());
    SelvaneProcess selvane(world, {});
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_TRUE(selvane.running());
    EXPECT_FALSE(daemon.bootToolReady());
    daemon.alive.unlock();
    ASSERT_TRUE(becomesReady(selvane)) << selvane.out();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(selvane.running());
    EXPECT_TRUE(daemon.bootToolAlive());
}

// --daemon starts a background copy and returns 0 at once; the copy is the one that
// boots and meets the daemon (here silently: the shared output stays empty).
TEST_F(SelvaneProgramTest, DaemonOptionLeavesABackgroundCopyRunning)
{
    world.writeConfig(config("scan", 1, 20000, kDefaultFirmware));
    world.addDevice("1-3");
    ASSERT_TRUE(daemon.startExit.tryLock());
    SelvaneProcess launcher(world, {"-sd", "--auxiliary"});
    EXPECT_EQ(launcher.wait(), 0);
    ASSERT_TRUE(waitUntil([&] { return daemon.bootToolReady(); }));
    EXPECT_TRUE(world.bootedWith("1.3-", world.defaultFirmware()));
    daemon.startExit.unlock();
    EXPECT_TRUE(waitUntil([&] { return !daemon.bootToolAlive(); }));
    EXPECT_EQ(launcher.out(), "");
}

} // namespace
} // namespace vexa
