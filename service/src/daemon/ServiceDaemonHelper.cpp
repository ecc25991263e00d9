/*
 * Opens the daemon's four named mutexes, takes alive without waiting and opens their files to the
 * configured user group; the main thread then locks ready and start-exit as it goes, and
 * signalFailed pulses the failed mutex so a watching program sees it held, then free.
 */
#include "service/src/daemon/ServiceDaemonHelper.h"

#include "service/src/core/ServiceConfigParser.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <thread>

namespace vexa {

ServiceDaemonHelper::ServiceDaemonHelper(const ServiceConfigParser& config)
    : ServiceDaemonHelper(config, Timing())
{
}

ServiceDaemonHelper::ServiceDaemonHelper(const ServiceConfigParser& config, Timing timing)
    : m_timing(timing), m_alive(kAliveMutexName), m_ready(kReadyMutexName),
      m_failed(kFailedMutexName), m_startExit(kStartExitMutexName)
{
    // A second daemon finds alive already held and learns at once, without blocking, that it must
    // not run.
    m_aliveHeld = m_alive.tryLock();
    prepareAccess(config);
}

void ServiceDaemonHelper::prepareAccess(const ServiceConfigParser& config)
{
    const std::string group = config.getUserGroup();
    if (!group.empty())
        FileAttribute::instance().set("", group, 0660);
    for (GlobalMutex* m : {&m_alive, &m_ready, &m_failed, &m_startExit})
        m->applyAccessAttribute();
}

bool ServiceDaemonHelper::lockReady()
{
    return m_ready.lock();
}

bool ServiceDaemonHelper::lockStartExit()
{
    return m_startExit.lock();
}

void ServiceDaemonHelper::unlockStartExit()
{
    m_startExit.unlock();
}

bool ServiceDaemonHelper::signalFailed()
{
    if (!m_failed.lock())
        return false;
    // With the default Timing the mutex stays held 300 ms, and the process waits 1000 ms more
    // after releasing it before returning.
    std::this_thread::sleep_for(m_timing.failedHold);
    m_failed.unlock();
    std::this_thread::sleep_for(m_timing.afterFailed);
    return true;
}

void daemonStop()
{
    LOG_INFO("Info: VEXA Service stops normally.");
}

} // namespace vexa
