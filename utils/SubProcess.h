#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vexa {

// Starts args[0] with the further arguments in the caller's session and leaves it
// running; false (logged) when it cannot be started.
bool createDaemon(std::vector<std::string> args);

// Starts this program's own file again (not argv0 as spelt, nor what the search path
// finds now) with arguments, detached as createDaemon does; argv0 only when the
// system cannot name the file. The arguments are the caller's parsed options rebuilt,
// never its raw command line, so no spelling of a daemon switch reaches the copy.
bool startDetachedCopy(const char* argv0, const std::vector<std::string>& arguments);

// Records the process in the file at path, written whole: its pid and when it
// started, which together name that process and no later one that takes its pid.
// False (logged) when it cannot be recorded.
bool recordProcess(const std::string& path, pid_t pid);

// Ends (SIGKILL) the process that the file at path records, if it still runs with the
// caller's effective user. A record that is not a regular file of the caller's own,
// or that others may write, is not followed. True when a process was ended; does not
// wait for it.
bool killRecordedProcess(const std::string& path);

// One child program, watched by a monitor thread that alone reaps it. With the
// restart monitor on, a child that ends by itself is started again with "--recover"
// after a pause, unless it exited with kFailureExitCode or was ended by terminate();
// a restarted child exiting with kFailureExitCode raises SIGINT in this process.
// Thread-safety: m_mutex guards every field but m_args, m_timing, m_recordPath and
// m_monitor (the owner's thread sets or starts them before the child runs).
class SubProcess {
public:
    static constexpr uint32_t kTerminatedByDaemon = 0x96118331u;
    static constexpr uint32_t kFailureExitCode = 2;

    struct Timing {
        // Before each restart, so a child that keeps dying does not spin.
        std::chrono::milliseconds restartPause{1000};
        // Between SIGTERM and SIGKILL in terminate().
        std::chrono::milliseconds terminateGrace{3000};
    };

    explicit SubProcess(std::vector<std::string> args);
    SubProcess(std::vector<std::string> args, Timing timing);
    // terminate(), then joins the monitor thread.
    ~SubProcess();

    SubProcess(const SubProcess&) = delete;
    SubProcess& operator=(const SubProcess&) = delete;

    // Every child started from now on, restarts included, is recorded there
    // (recordProcess). Before execute.
    void setRecordFile(std::string path) { m_recordPath = std::move(path); }
    // Starts the child, in the parent's session or (false) in a session of its own.
    // Once per object.
    bool execute(bool inParentConsole);
    // True while the child runs.
    bool poll();
    bool setRestartMonitor(bool on);
    // SIGTERM, then SIGKILL after the grace; waits for the end. No restart follows.
    // Nothing to do, and nothing logged, when the child has already ended.
    void terminate();
    // Waits up to limit for the child to end; true when none runs.
    bool waitForEnd(std::chrono::milliseconds limit);

    bool monitoring() const;
    bool showInParentConsole() const;
    // The current or last child; 0 before the first start.
    pid_t pid() const;
    // How the last child ended: its exit status, 128 + the signal that ended it, or
    // kTerminatedByDaemon when terminate() ended it; false while none has ended.
    bool exitCode(uint32_t& code) const;

    // The arguments of a restart: args with "--recover" last.
    static std::vector<std::string> recoverArgs(std::vector<std::string> args);

private:
    bool start(const std::vector<std::string>& args, bool inParentConsole);
    bool runningLocked() const;
    void mointorRoutine();

    const std::vector<std::string> m_args;
    const Timing m_timing;
    std::string m_recordPath; // set before execute, only read afterwards
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_pid = 0;
    bool m_running = false;  // m_pid is started and not yet reaped
    bool m_endedByUs = false;
    bool m_stopping = false; // terminate() was called: no more restarts
    bool m_restartPending = false;
    bool m_hasExitCode = false;
    uint32_t m_exitCode = 0;
    bool m_showInParentConsole = true;
    bool m_monitoring = false;
    std::thread m_monitor;
};

} // namespace vexa
