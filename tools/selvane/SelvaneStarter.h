#pragma once

#include "tools/selvane/BootDaemonHelper.h"
#include "utils/GlobalMutex.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class SubProcess;

// The daemon's side of the boot tool: starts selvane as a child, waits until it
// reports ready, keeps it running while the daemon runs (by holding the boot tool's
// start_exit mutex and, when asked, by restarting a boot tool that ends by itself)
// and lets it go when the daemon stops. The two programs share nothing but three
// named mutexes, the command line and the exit code.
// Thread-safety: m_mutex guards every field but m_cancel (atomic); the named mutexes
// belong to the thread that calls checkAndStartService and stop (the daemon's main
// thread). m_process is replaced or destroyed only on that thread.
class SelvaneStarter {
public:
    // The boot tool's own names.
    static constexpr const char* kAliveMutexName = BootDaemonHelper::kAliveMutexName;
    static constexpr const char* kReadyMutexName = BootDaemonHelper::kReadyMutexName;
    static constexpr const char* kStartExitMutexName = BootDaemonHelper::kStartExitMutexName;
    static constexpr const char* kProgramName = "selvane";
    // Beside the named mutexes: which boot tool this install's daemon started last.
    static constexpr const char* kRecordName = "vexa_selvane.pid";

    struct Timing {
        // One round of the ready wait; the time-out counts ten of them per second.
        std::chrono::milliseconds waitStep{100};
        // How long stop() gives the boot tool to end by itself.
        std::chrono::milliseconds stopWait{5000};
    };

    // The process-wide instance.
    static SelvaneStarter& getInstance();

    SelvaneStarter();
    explicit SelvaneStarter(Timing timing);
    // Terminates a boot tool that still runs.
    ~SelvaneStarter();
    SelvaneStarter(const SelvaneStarter&) = delete;
    SelvaneStarter& operator=(const SelvaneStarter&) = delete;

    void setRestart(bool restart);
    // Starts the boot tool with the files after "-c" each and waits until it is ready
    // (a negative timeout waits for as long as it takes); true then, with start_exit
    // held. Any failure releases start_exit.
    bool checkAndStartService(const std::vector<std::string>& files, int timeoutSeconds,
                              bool silent);
    // Ends a ready wait in progress (or the next one) at its next round; any thread,
    // also the stop signal's. checkAndStartService then fails with cancelled() true.
    void cancelWait();
    bool cancelled() const { return m_cancel.load(); }
    // Turns the restart watcher off and releases start_exit, which asks the boot tool
    // to exit, then gives it a moment to do so, so that both stop in order.
    void stop();

    // The program: $VEXA_INSTALL_DIR/bin/selvane.
    static std::string programPath(const std::string& installDir);
    // The record of the boot tool started last, in the runtime directory.
    static std::string recordPath();
    // The child's pid; 0 when none was started.
    int childPid() const;

private:
    int createService();
    int waitServiceReady();

    const Timing m_timing;
    GlobalMutex m_alive;
    GlobalMutex m_ready;
    GlobalMutex m_startExit;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_files;
    std::unique_ptr<SubProcess> m_process;
    bool m_restart = true;
    int m_timeoutSeconds = -1;
    bool m_silent = false;
    std::atomic<bool> m_cancel{false};
};

} // namespace vexa
