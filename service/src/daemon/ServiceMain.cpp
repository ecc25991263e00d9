#include "service/src/daemon/ServiceMain.h"

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/daemon/BreakSignalThread.h"
#include "service/src/daemon/ServiceDaemonHelper.h"
#include "service/src/daemon/ServiceOptions.h"
#include "service/src/daemon/StopDeadline.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/front/MessageDispatcher.h"
#include "tools/selvane/SelvaneStarter.h"
#include "utils/CsvTracer.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/SubProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace vexa {

namespace {

// The main loop of the running daemon.
class DaemonLoopHost : public MainLoopHost {
public:
    DaemonLoopHost(MessageDispatcher& dispatcher, ServiceDaemonHelper& helper, const std::atomic<bool>& exitFlag)
        : m_dispatcher(dispatcher), m_helper(helper), m_exitFlag(exitFlag)
    {
    }
    void waitEvent() override { m_dispatcher.waitEvent(); }
    bool hasClients() override { return m_dispatcher.hasClients(); }
    bool lockStartExit() override { return m_helper.lockStartExit(); }
    void unlockStartExit() override { m_helper.unlockStartExit(); }
    // The stop request posts the event waited on. Clients coming and going post it too
    // and do not end the wait: who is left at its end decides.
    void waitBeforeExit(int seconds) override
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!m_exitFlag) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            m_dispatcher.waitEventFor(static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max())));
        }
    }

private:
    MessageDispatcher& m_dispatcher;
    ServiceDaemonHelper& m_helper;
    const std::atomic<bool>& m_exitFlag;
};

// Enough descriptors for every slot of the connection table and what the devices and
// task buffers hold besides.
constexpr rlim_t kWantedOpenFiles = 65536;

// So that the connection table, not the usual soft limit of 1024, is what limits the
// clients.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_ERROR("open-file limit cannot be read (errno %d)", errno);
        return;
    }
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedOpenFiles
                                                          : std::min(limit.rlim_max, kWantedOpenFiles);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            LOG_ERROR("open-file limit cannot be raised from %lu (errno %d)",
                      static_cast<unsigned long>(before), errno);
            return;
        }
        LOG_INFO("open-file limit raised from %lu to %lu", static_cast<unsigned long>(before),
                 static_cast<unsigned long>(wanted));
        return;
    }
    LOG_INFO("open-file limit %lu", static_cast<unsigned long>(limit.rlim_cur));
}

// Set by the stop request, read by the main loop.
std::atomic<bool> g_exitFlag{false};
// What a stop request must wake, once it exists.
std::atomic<SelvaneStarter*> g_starter{nullptr};
std::atomic<MessageDispatcher*> g_dispatcher{nullptr};
std::atomic<StopDeadline*> g_stopDeadline{nullptr};

// The stop request, taken on the break-signal thread from before the boot tool
// starts, so that a stop while the daemon waits for it is an orderly one.
void exitServiceRoutine(int)
{
    LOG_INFO("RECEIVE BREAK SIGNAL, EXIT SERVICE");
    g_exitFlag = true;
    // Counted from the request: a device call that hangs may hold the stop before it
    // begins, as when it opens a device at start.
    if (StopDeadline* deadline = g_stopDeadline.load())
        deadline->arm();
    if (SelvaneStarter* starter = g_starter.load())
        starter->cancelWait();
    if (MessageDispatcher* dispatcher = g_dispatcher.load())
        dispatcher->notifyEvent();
}

// A command line that cannot be parsed.
constexpr int kBadCommandLine = 2;

} // namespace

void runMainLoop(const std::atomic<bool>& exitFlag, int waitSecondsBeforeExit, MainLoopHost& host)
{
    if (exitFlag)
        return;
    for (;;) {
        host.waitEvent();
        if (exitFlag)
            return;
        if (waitSecondsBeforeExit < 0)
            continue;
        LOG_INFO("Wait %d seconds before main program exits", waitSecondsBeforeExit);
        if (waitSecondsBeforeExit > 0)
            host.waitBeforeExit(waitSecondsBeforeExit);
        host.lockStartExit();
        if (!host.hasClients())
            return;
        host.unlockStartExit();
        if (exitFlag)
            return;
    }
}

bool loadServiceConfigFiles(ServiceConfigParser& config, const std::vector<std::string>& configFiles)
{
    const char* value = std::getenv("VEXA_INSTALL_DIR");
    if (value == nullptr) {
        std::cerr << "## Error: Please specify VEXA_INSTALL_DIR to VEXA install path.\n"
                     "   example:\n"
                     "       $ export VEXA_INSTALL_DIR=/path/to/vexa/install/dir\n\n";
    }
    const std::string install = installDir();
    if (install.empty())
        return false;
    const ConfigParser::LayeredFiles files = config.appendServiceConfigFiles(configFiles);
    for (const std::string& file : files.refused) {
        // The operator named it: going on without it would run another configuration.
        LOG_ERROR("Error: config file '%s' given with --config-file cannot be used, exits now.", file);
    }
    if (!files.refused.empty())
        return false;
    Log::setLevelMask(config.getDebugService() ? config.readLogLevelMask() : 0);
    LOG_FORCED("## VEXA_INSTALL_DIR: %s", install);
    for (const std::string& file : files.loaded)
        LOG_INFO("Config file '%s' has been loaded", file);
    config.reportUnusableValues();
    return true;
}

int serviceMain(int argc, char** argv, const MessageDispatcher::ComponentsFactory& components)
{
    // Before any other thread exists, so that every thread inherits the blocked stop
    // signals and only this one takes them.
    BreakSignalThread breakSignal;

    static ServiceOptions options;
    if (!options.parse(argc, argv, std::cout, std::cerr))
        return options.invalid ? kBadCommandLine : 0;
    if (options.daemon) {
        // 0 whatever came of the start: the copy reports its own failures.
        startDetachedCopy(argc > 0 ? argv[0] : nullptr, options.daemonCopyArguments());
        return 0;
    }

    ServiceConfigParser& config = ServiceConfigParser::getInstance();
    if (!loadServiceConfigFiles(config, options.configFiles))
        return -1;
    if (!configuredGroupExists(config) || !runtimeDirUsable())
        return -1;

    static ServiceDaemonHelper helper(config);
    if (!helper.holdsAlive()) {
        if (helper.aliveOpened())
            LOG_FORCED("## Vexa service is already running.");
        else
            LOG_ERROR("Error: lock file '%s' cannot be used, exits now.", helper.alivePath());
        return -1;
    }
    if (config.getEnableTracer())
        enableTracer();

    // Destroyed after the components, whose teardown it bounds too.
    static StopDeadline stopDeadline(std::chrono::seconds(config.getStopTimeoutSec()));
    g_stopDeadline = &stopDeadline;
    breakSignal.install(exitServiceRoutine);
    if (!VexaDeviceBase::isFakeDeviceEnabled(config)) {
        // Built only here: with simulated devices the boot tool's lock files never appear.
        SelvaneStarter& starter = SelvaneStarter::getInstance();
        g_starter = &starter;
        if (g_exitFlag)
            starter.cancelWait();
        starter.setRestart(config.getRestartTerminatedSelvane());
        if (!starter.checkAndStartService(options.bootConfigFiles,
                                          config.getSelvaneBootTimeoutSec(),
                                          !config.getDebugService())) {
            if (starter.cancelled()) {
                starter.stop();
                daemonStop();
                LOG_INFO("SERVICE EXITS QUIETLY, GOODBYE!");
                return 0;
            }
            helper.signalFailed();
            LOG_ERROR("Error: Start Service failed due to selvane failure");
            return -1;
        }
    }

    raiseOpenFileLimit();
    static MessageDispatcher dispatcher("MsgDispatcher", components, FrontDoorLimits::fromConfig(config));
    if (!dispatcher.isInitialized()) {
        helper.signalFailed();
        if (SelvaneStarter* starter = g_starter.load())
            starter->stop();
        LOG_ERROR("Error: Start Service failed, exits now.");
        return -1;
    }

    g_dispatcher = &dispatcher;
    LOG_FORCED("SERVICE IS READY ...");
    helper.lockReady();

    DaemonLoopHost host(dispatcher, helper, g_exitFlag);
    runMainLoop(g_exitFlag, config.getWaitSecondsBeforeExit(), host);
    stopDeadline.arm();

    if (SelvaneStarter* starter = g_starter.load())
        starter->stop();
    daemonStop();
    dispatcher.stopService();
    LOG_INFO("SERVICE EXITS QUIETLY, GOODBYE!");
    return 0;
}

} // namespace vexa
