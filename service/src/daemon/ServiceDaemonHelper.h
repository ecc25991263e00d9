#pragma once

#include "utils/GlobalMutex.h"

#include <chrono>

namespace vexa {

class ServiceConfigParser;

// The daemon's four named mutexes, through which programs that start or watch the
// daemon learn that it is alive (the only one), ready, failed to start, or decided
// to exit. Nothing inside the daemon waits on them.
// Thread-safety: the main thread builds the object and takes and releases every
// mutex; a named mutex belongs to the thread that locked it.
class ServiceDaemonHelper {
public:
    static constexpr const char* kAliveMutexName = "/var/tmp/vexa_service_alive.mutex";
    static constexpr const char* kReadyMutexName = "/var/tmp/vexa_service_ready.mutex";
    static constexpr const char* kFailedMutexName = "/var/tmp/vexa_service_failed.mutex";
    static constexpr const char* kStartExitMutexName = "/var/tmp/vexa_start_exit.mutex";

    struct Timing {
        // How long a watcher sees the failed mutex held.
        std::chrono::milliseconds failedHold{300};
        // Kept alive after the pulse before the daemon exits.
        std::chrono::milliseconds afterFailed{1000};
    };

    // Tries alive without waiting, then applies the access attributes to the four
    // mutexes. The configuration must be loaded.
    explicit ServiceDaemonHelper(const ServiceConfigParser& config);
    ServiceDaemonHelper(const ServiceConfigParser& config, Timing timing);
    ServiceDaemonHelper(const ServiceDaemonHelper&) = delete;
    ServiceDaemonHelper& operator=(const ServiceDaemonHelper&) = delete;

    // False: another daemon runs, or (aliveOpened() false) the lock file cannot be used.
    bool holdsAlive() const { return m_aliveHeld; }
    bool aliveOpened() const { return m_alive.opened(); }
    const std::string& alivePath() const { return m_alive.path(); }
    bool lockReady();
    bool lockStartExit();
    void unlockStartExit();
    // Holds the failed mutex for a moment, releases it and waits a little longer;
    // false, without the pulse, when it cannot be locked.
    bool signalFailed();

private:
    void prepareAccess(const ServiceConfigParser& config);

    const Timing m_timing;
    GlobalMutex m_alive;
    GlobalMutex m_ready;
    GlobalMutex m_failed;
    GlobalMutex m_startExit;
    bool m_aliveHeld = false;
};

// The stop as other processes are told of it: a log line only.
void daemonStop();

} // namespace vexa
