/*
 * Runs the boot tool from its command line to its exit code. It parses the options, and with
 * --daemon it hands off to a detached copy; otherwise it reads the layered config, configures a
 * DeviceBooter from it and, with --recover, restores the saved device map. It then sets up the
 * runtime, boots devices, and waits for the requested number. BootDaemonHelper holds the named
 * mutexes the daemon watches: ready is locked only after startup has finished and the map is
 * saved. Every failure returns 2, while --daemon, a normal stop, and a daemon stop during startup
 * return 0.
 */
#include "tools/selvane/SelvaneMain.h"

#include "daxrt/daxrt.h"
#include "tools/selvane/BootDaemonHelper.h"
#include "tools/selvane/DeviceBooter.h"
#include "tools/selvane/SelvaneOptions.h"
#include "utils/DeviceMonitor.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/SelvaneConfigParser.h"
#include "utils/Semaphore.h"
#include "utils/SubProcess.h"

#include <iostream>
#include <memory>
#include <unistd.h>

namespace vexa {

namespace {

// Shared by --help and every failure, because parse returns false for both.
constexpr int kExitFailure = 2;

} // namespace

int selvaneMain(int argc, char** argv)
{
    // Before any configuration is read: the monitor takes the built-in unbooted ids.
    DeviceMonitor monitor;

    SelvaneOptions options;
    // False after --help too, so printing the help also exits with 2.
    if (!options.parse(argc, argv))
        return kExitFailure;
    // Silencing comes first so that nothing logs before it; the config's mask is applied later
    // only when not silent.
    if (options.isSilent())
        Log::setLevelMask(0);
    if (options.isDaemon()) {
        // This process returns 0 right after asking for the copy and ignores any result, so the
        // copy does all the work.
        startDetachedCopy(argc > 0 ? argv[0] : nullptr, options.daemonCopyArguments());
        return 0;
    }
    // Checked only after the daemon branch, so a --daemon run leaves this check to its copy.
    if (installDir().empty()) {
        std::cerr << "## Error: Please specify VEXA_INSTALL_DIR to VEXA install path.\n"
                     "   example:\n"
                     "       $ export VEXA_INSTALL_DIR=/path/to/vexa/install/dir\n\n"
                  << std::flush;
        return kExitFailure;
    }

    SelvaneConfigParser& config = SelvaneConfigParser::getInstance();
    // Every refused file is logged before the exit, so one run reports all of them.
    const ConfigParser::LayeredFiles files = config.appendSelvaneConfigFiles(options.getConfigFiles());
    for (const std::string& file : files.refused)
        LOG_ERROR("Error: config file '%s' given with --config-file cannot be used, exits now.", file);
    if (!files.refused.empty())
        return kExitFailure;
    if (!options.isSilent())
        Log::setLevelMask(config.readLogLevelMask());
    config.reportUnusableValues();
    // Either check failing ends the run before any device work starts.
    if (!configuredGroupExists(config) || !runtimeDirUsable())
        return kExitFailure;

    BootDaemonHelper helper;
    // Declared after the helper: its destructor ends every boot before the helper
    // releases the mutexes.
    DeviceBooter booter(monitor);

    DeviceBooter::Settings settings;
    settings.unbootVid = static_cast<uint32_t>(config.getUnbootDeviceVid());
    settings.unbootPid = static_cast<uint32_t>(config.getUnbootDevicePid());
    settings.bootedVid = static_cast<uint32_t>(config.getBootedDeviceVid());
    settings.bootedPid = static_cast<uint32_t>(config.getBootedDevicePid());
    settings.hotplug = config.getWorkMode() == "hotplug";
    settings.firmwareConfigs = config.getFirmwareSettings();
    // Copied before settings is moved into the booter, because the moved-from struct must not be
    // read afterwards.
    const uint32_t unbootVid = settings.unbootVid;
    const uint32_t unbootPid = settings.unbootPid;
    const bool hotplug = settings.hotplug;
    booter.configure(std::move(settings));

    const int total = config.getTotalDeviceNum();
    bool hasDefault = false;
    // A negative result is an error, and hasDefault is filled as a side result. With total 4 and
    // no usable firmware, requested is 0 and the run ends; total 0 with requested 0 goes on.
    const int requested = booter.checkDeviceNums(total, hasDefault);
    if (requested < 0)
        return kExitFailure;
    if (requested == 0 && total != 0) {
        LOG_ERROR("Error: %d devices are wanted (selvane_settings.total_device_num) but firmware_settings "
                  "lists no usable firmware to boot them with, exits now.",
                  total);
        return kExitFailure;
    }
    booter.setRequestedDeviceNum(requested);

    const bool recover = options.isRecover();
    if (recover) {
        LOG_INFO("Selvane tries to recover previous state.");
        // Recovery reads the map before any boot, so devices recorded earlier are known to the
        // booter.
        if (!helper.recoverDeviceMap(BootDaemonHelper::getDeviceMapPath(), booter)) {
            LOG_ERROR("Error: Selvane recover failed, exits now.");
            return kExitFailure;
        }
    }

    booter.markBootTime();
    int daxrtLogLevel = options.getDaxrtLogLevel();
    // Hands the level from --daxrt-log-level (default 4) to the runtime as a global option.
    daxGlobalSetOption(0, &daxrtLogLevel, sizeof daxrtLogLevel);
    monitor.addDeviceFilter(unbootVid, unbootPid);

    if (hotplug) {
        // The callback is registered before the monitor launches, so plug events reported once it
        // runs reach the booter.
        booter.registerPlugCallback();
        if (!monitor.launch()) {
            LOG_ERROR("Error: Selvane cannot watch the bus for plug-in events (hotplug work mode), exits now.");
            return kExitFailure;
        }
        if (recover)
            booter.rebootRecordedDevices();
    }

    // Passes 0 when recovering and 1 otherwise, in line with --recover's "not reset".
    const int rc = daxPlatformInit(recover ? 0 : 1);
    // Only the code -12, logged as a failed hardware reset, is tolerated, and only when the config
    // does not ask to abort; any other nonzero code ends the run.
    if (rc == -12 && !config.getAbortIfHwResetFailed()) {
        LOG_WARN("Warn: VEXA hardware reset failed, run without hardware reset support.");
    } else if (rc != 0) {
        LOG_ERROR("Error: VEXA hardware initialization failed, exits now.");
        return kExitFailure;
    }

    // Hotplug boots the devices present now and leaves the rest to plug events; the other mode
    // scans.
    if (hotplug)
        booter.bootPresentDevices();
    else
        booter.startScan();

    // A recovered run neither waits for devices nor rewrites the map it has just read.
    if (!recover) {
        const int timeoutMs = config.getStartupWaitTimeout();
        // An auxiliary tool stops with the daemon, also before its devices are booted.
        bool daemonGone = false;
        const auto daemonStopped = [&] {
            // Polled by waitForStartup. Only an auxiliary tool checks, and tryLockStartExit
            // succeeds once the daemon has released start_exit.
            daemonGone = options.isAuxiliary() && helper.tryLockStartExit();
            return daemonGone;
        };
        const bool met = booter.waitForStartup(timeoutMs, total, hasDefault, daemonStopped);
        if (daemonGone) {
            LOG_INFO("Info: The daemon stopped while Selvane waited for its devices.");
            booter.stopWork();
            helper.daemonStop();
            return 0;
        }
        if (!met) {
            // Aborting stops the booter and resets every device before exiting with 2.
            if (config.getAbortIfDeviceNumNotMet()) {
                LOG_ERROR("Error: Startup device failed abort enabled, exits now.");
                booter.stopWork();
                daxDeviceResetAll();
                return kExitFailure;
            }
            LOG_ERROR("Error: Startup device failed abort disabled, run with left devices.");
        }
        // Saved whether the count was met or not, so the map holds the devices that did boot.
        helper.saveDeviceMap(BootDaemonHelper::getDeviceMapPath(), booter);
    }
    booter.setStartupDone();
    // Ready is taken last, after the map is saved, so the daemon's wait ends only when startup is
    // complete.
    helper.lockReady();

    if (options.isAuxiliary()) {
        // Blocks while the daemon holds start_exit, which the daemon releases in its stop().
        helper.lockStartExit();
    } else {
        // Nothing posts it: without the daemon the tool runs until it is ended from outside.
        Semaphore stopSemaphore;
        stopSemaphore.wait();
    }

    // The booter stops before the helper, so boots end before the named mutexes are let go.
    booter.stopWork();
    helper.daemonStop();
    return 0;
}

} // namespace vexa
