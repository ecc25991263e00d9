/*
 * Starts the boot tool as a child process and works with it only through three named mutexes:
 * start_exit, held by the daemon while the tool should run, alive, free when no tool runs, and
 * ready, which the tool takes once startup is done. checkAndStartService takes start_exit, ends a
 * leftover tool that this install recorded, spawns the child with a pid record, and then polls
 * ready. stop releases start_exit and gives the child time to end. m_mutex guards the child handle
 * and the settings, while the atomic m_cancel lets another thread end the poll.
 */
#include "tools/selvane/SelvaneStarter.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/SubProcess.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace vexa {

namespace {

// Logged after a ready timeout, pointing at the config key that sets the timeout.
const char* const kTimeoutSuggestion =
    "\n"
    "      ** Suggestion: The timeout by default is 10 seconds, and you can increase it by "
    "following steps:\n"
    "            (1) Add following entry in $VEXA_INSTALL_DIR/config/vexa_service.config like "
    "this:\n"
    "                   \"service_settings\":\n"
    "                   {\n"
    "                     \"selvane_boot_timeout_sec\":   10,\n"
    "                      ...\n"
    "                   }\n"
    "            (2) Change the '10' to a larger value to increase the time out window, then "
    "try again.\n";

} // namespace

SelvaneStarter& SelvaneStarter::getInstance()
{
    // A function-local static, built on the first call and shared by all later ones.
    static SelvaneStarter instance;
    return instance;
}

SelvaneStarter::SelvaneStarter() : SelvaneStarter(Timing()) {}

SelvaneStarter::SelvaneStarter(Timing timing)
    : m_timing(timing), m_alive(kAliveMutexName), m_ready(kReadyMutexName),
      m_startExit(kStartExitMutexName)
{
}

SelvaneStarter::~SelvaneStarter()
{
    // The child is moved out under the lock and terminated outside it, so terminate never runs
    // while m_mutex is held.
    std::unique_ptr<SubProcess> process;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        process = std::move(m_process);
    }
    if (process)
        process->terminate();
}

void SelvaneStarter::setRestart(bool restart)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes effect for the next child started, because createService passes m_restart after
    // execute.
    m_restart = restart;
}

std::string SelvaneStarter::programPath(const std::string& installDir)
{
    return installDir + "/bin/" + kProgramName;
}

std::string SelvaneStarter::recordPath()
{
    return runtimeDir() + "/" + kRecordName;
}

int SelvaneStarter::childPid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_process ? m_process->pid() : 0;
}

bool SelvaneStarter::checkAndStartService(const std::vector<std::string>& files,
                                          int timeoutSeconds, bool silent)
{
    // Held for the whole start including the ready wait, so childPid and setRestart block
    // meanwhile. cancelWait does not take it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files = files;
    m_timeoutSeconds = timeoutSeconds;
    m_silent = silent;

    if (!m_startExit.tryLock()) {
        // errno is saved at once, before logging can change it.
        const int error = errno;
        LOG_ERROR("Error: Lock StartExitMutex:%s failed. errno = %d [%s]", m_startExit.path(),
                  error, std::strerror(error));
        LOG_ERROR("Error: Failed to start selvane");
        return false;
    }
    // A free alive means no tool runs; it is released at once so the new child can take it.
    if (m_alive.tryLock()) {
        LOG_INFO("Info: No running selvane process. Start selvane daemon...");
        m_alive.unlock();
    } else {
        // A boot tool left over from an earlier daemon would never see our start_exit.
        // Only the one this install's daemon started is ours to end: a boot tool of
        // another install may run the very same program file.
        if (!killRecordedProcess(recordPath()))
            LOG_WARN("Warning: a selvane process that this install did not start holds %s; it is left alone",
                     m_alive.path());
    }
    // A failure releases start_exit, keeping the rule that only success leaves it held.
    if (createService() < 0) {
        LOG_ERROR("Error: failed to start selvane daemon");
        m_startExit.unlock();
        LOG_ERROR("Error: Failed to start selvane");
        return false;
    }
    // On success start_exit stays held, which keeps the auxiliary child running.
    if (waitServiceReady() == 0)
        return true;
    m_startExit.unlock();
    // A cancelled wait has already logged its own info line, so no failure is reported.
    if (!m_cancel)
        LOG_ERROR("Error: Failed to start selvane");
    return false;
}

int SelvaneStarter::createService()
{
    const std::string install = installDir();
    if (install.empty()) {
        LOG_ERROR("Error: Need specify VEXA_INSTALL_DIR.");
        return -1;
    }
    const std::string program = programPath(install);
    if (!fileExists(program)) {
        LOG_ERROR("Error: Cannot find selvane program: %s.", program);
        return -1;
    }
    // "--auxiliary" makes the child end when start_exit is released; each file goes after its own
    // "-c" token.
    std::vector<std::string> args{program, "--auxiliary"};
    if (m_silent)
        args.push_back("--silent");
    for (const std::string& file : m_files) {
        args.push_back("-c");
        args.push_back(file);
    }
    // An earlier child is terminated before it is replaced, so at most one is owned.
    if (m_process) {
        m_process->terminate();
        m_process.reset();
    }
    m_process = std::make_unique<SubProcess>(args);
    // The record path is set before execute; the restart setting is applied only after it.
    m_process->setRecordFile(recordPath());
    m_process->execute(m_silent);
    m_process->setRestartMonitor(m_restart);
    return 0;
}

int SelvaneStarter::waitServiceReady()
{
    if (installDir().empty()) {
        LOG_ERROR("Error: Need specify VEXA_INSTALL_DIR.");
        return -1;
    }
    // Counts rounds of waitStep, and the timeout is m_timeoutSeconds*10 rounds: 10 s gives 100
    // rounds of 100 ms. A negative timeout is never equal to the counter, so it waits without end;
    // 0 stops at the first round.
    int counter = 0;
    // A successful tryLock means the tool does not hold ready yet; the lock is dropped at once so
    // the tool can still take it.
    while (m_ready.tryLock()) {
        m_ready.unlock();
        if (m_cancel) {
            LOG_INFO("Info: Service stops waiting for Selvane: a stop was requested.");
            return -1;
        }
        if (counter == m_timeoutSeconds * 10)
            break;
        if (!m_alive.tryLock()) {
            // A boot tool runs and is not ready yet: that time is not counted. Its own
            // start-up may still take a while, so do not spin on the two mutexes.
            std::this_thread::sleep_for(m_timing.waitStep);
            continue;
        }
        // Alive is free, so no tool runs yet; only these rounds count toward the timeout.
        m_alive.unlock();
        std::this_thread::sleep_for(m_timing.waitStep);
        ++counter;
        // Logs every tenth round, which is once a second with the default step.
        if (counter % 10 == 0)
            LOG_INFO("Info: Service has been waiting for Selvane to boot up for %d seconds ...",
                     counter / 10);
    }
    // Rechecked after the loop, since a break on timeout and a taken ready both end it; if ready
    // was taken at the last moment, that is still a success.
    if (m_ready.tryLock()) {
        LOG_ERROR("Error: Service wait Selvane to get ready failed due to timeout after %d seconds.",
                  m_timeoutSeconds);
        LOG_WARN("%s", kTimeoutSuggestion);
        m_ready.unlock();
        return -1;
    }
    LOG_INFO("Info: Selvane is running.");
    return 0;
}

void SelvaneStarter::cancelWait()
{
    // Nothing in this file clears it, so once set every later wait ends at its first round.
    m_cancel = true;
}

void SelvaneStarter::stop()
{
    SubProcess* process;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        process = m_process.get();
        // Restart is turned off before start_exit is released, so the child's exit is not answered
        // with a new child.
        if (process != nullptr)
            process->setRestartMonitor(false);
        // Releasing start_exit lets the auxiliary tool's lockStartExit return, and the tool then
        // stops.
        m_startExit.unlock();
    }
    // Not under m_mutex: the wait is long. The child object stays, as only this
    // thread replaces it.
    if (process != nullptr && !process->waitForEnd(m_timing.stopWait))
        LOG_WARN("Warning: Selvane has not stopped within %d ms; it will be terminated.",
                 static_cast<int>(m_timing.stopWait.count()));
}

} // namespace vexa
