#include "utils/SubProcess.h"

#include "utils/Helpers.h"
#include "utils/Log.h"
#include "utils/platform/linux/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa {

bool createDaemon(std::vector<std::string> args)
{
    if (args.empty()) {
        LOG_ERROR("create Daemon failed with empty argument vector");
        return false;
    }
    pid_t pid = 0;
    const int rc = spawnChild(args, false, pid);
    if (rc != 0) {
        LOG_ERROR("createDaemon failed with CreateProcess: %d", rc);
        return false;
    }
    return true;
}

bool startDetachedCopy(const char* argv0, const std::vector<std::string>& arguments)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> args{n > 0 ? std::string(self, static_cast<size_t>(n))
                                        : std::string(argv0 != nullptr ? argv0 : "")};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return createDaemon(args);
}

namespace {

// Effective uid from /proc/<pid>/status; false when it cannot be read.
bool effectiveUid(const std::string& procDir, uid_t& uid)
{
    std::ifstream status(procDir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        unsigned long real = 0;
        unsigned long effective = 0;
        if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2)
            return false;
        uid = static_cast<uid_t>(effective);
        return true;
    }
    return false;
}

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat);
// 0 when unknown. With the pid it names one process for as long as the system runs.
unsigned long long startTimeOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may hold blanks and parentheses of its own.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string skipped;
    for (int field = 3; field < 22; ++field)
        rest >> skipped;
    unsigned long long started = 0;
    rest >> started;
    return rest ? started : 0;
}

} // namespace

bool recordProcess(const std::string& path, pid_t pid)
{
    const unsigned long long started = startTimeOf(pid);
    if (started == 0) {
        LOG_ERROR("Error: process %d to record in %s is gone", pid, path);
        return false;
    }
    // Written beside it and renamed over it: a reader never sees half a record.
    std::vector<char> temp(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    temp.insert(temp.end(), suffix, suffix + sizeof suffix);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Error: cannot record process %d in %s (errno %d)", pid, path, errno);
        return false;
    }
    const std::string text = std::to_string(pid) + " " + std::to_string(started) + "\n";
    const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) ==
                                                         static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.data(), path.c_str()) != 0) {
        LOG_ERROR("Error: cannot record process %d in %s (errno %d)", pid, path, errno);
        (void)::unlink(temp.data());
        return false;
    }
    return true;
}

bool killRecordedProcess(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only a record of the caller's own that nobody else could have written.
    struct stat st;
    char text[64] = {};
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::read(fd, text, sizeof text - 1) > 0;
    ::close(fd);
    long pidValue = 0;
    unsigned long long started = 0;
    if (!trusted || std::sscanf(text, "%ld %llu", &pidValue, &started) != 2 || pidValue <= 0 ||
        pidValue == ::getpid() || started == 0)
        return false;
    const pid_t pid = static_cast<pid_t>(pidValue);
    // Pinned first: the checks below then hold for the process the signal reaches.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    uid_t uid = 0;
    bool ended = false;
    if (startTimeOf(pid) == started && effectiveUid("/proc/" + std::to_string(pid), uid) && uid == ::geteuid())
        ended = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    ::close(pidfd);
    return ended;
}

SubProcess::SubProcess(std::vector<std::string> args) : SubProcess(std::move(args), Timing()) {}

SubProcess::SubProcess(std::vector<std::string> args, Timing timing)
    : m_args(std::move(args)), m_timing(timing)
{
}

SubProcess::~SubProcess()
{
    bool started;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        started = m_pid != 0 || m_restartPending;
    }
    if (started)
        terminate();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_monitor.joinable())
        m_monitor.join();
}

std::vector<std::string> SubProcess::recoverArgs(std::vector<std::string> args)
{
    if (args.empty() || args.back() != "--recover")
        args.emplace_back("--recover");
    return args;
}

// Under m_mutex: the spawn is quick, and holding the mutex keeps terminate() from
// missing a child that is being started.
bool SubProcess::start(const std::vector<std::string>& args, bool inParentConsole)
{
    pid_t pid = 0;
    const int rc = spawnChild(args, !inParentConsole, pid);
    if (rc != 0) {
        LOG_ERROR("Error: CreateProcess failed with error(%d)", rc);
        return false;
    }
    m_pid = pid;
    m_running = true;
    m_endedByUs = false;
    m_showInParentConsole = inParentConsole;
    if (!m_recordPath.empty())
        (void)recordProcess(m_recordPath, pid);
    return true;
}

bool SubProcess::execute(bool inParentConsole)
{
    if (m_args.empty()) {
        LOG_ERROR("Error: launch subProcess failed: empty argument vector");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_pid != 0 || m_monitor.joinable() || !start(m_args, inParentConsole))
        return false;
    try {
        m_monitor = std::thread(&SubProcess::mointorRoutine, this);
    } catch (...) {
        // Without its reaper the child would be neither watched nor collected.
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_running = false;
        throw;
    }
    return true;
}

bool SubProcess::runningLocked() const
{
    if (m_pid == 0) {
        LOG_ERROR("Error: invalid process handle");
        return false;
    }
    return m_running;
}

bool SubProcess::poll()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return runningLocked();
}

bool SubProcess::setRestartMonitor(bool on)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (on == m_monitoring)
        return true;
    // A child waiting out its restart pause counts as running: switching off then
    // cancels the restart.
    if (!m_restartPending && !runningLocked())
        return false;
    m_monitoring = on;
    m_changed.notify_all();
    return true;
}

void SubProcess::terminate()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
    // A child that ended by itself (the boot tool after the daemon let it go) is no
    // failure; neither is one that never started, which its start reported.
    if (m_restartPending || !m_running)
        return;
    // The child is not reaped while m_running holds under the mutex, so its pid
    // cannot have been reused by another process.
    m_endedByUs = true;
    ::kill(m_pid, SIGTERM);
    if (m_changed.wait_for(guard, m_timing.terminateGrace, [this] { return !m_running; }))
        return;
    if (::kill(m_pid, SIGKILL) != 0)
        LOG_ERROR("Error: TerminateProcess failed with errorCode(%d)", errno);
    m_changed.wait(guard, [this] { return !m_running; });
}

bool SubProcess::waitForEnd(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, limit, [this] { return !m_running && !m_restartPending; });
}

bool SubProcess::monitoring() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_monitoring;
}

bool SubProcess::showInParentConsole() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_showInParentConsole;
}

pid_t SubProcess::pid() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pid;
}

bool SubProcess::exitCode(uint32_t& code) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_hasExitCode)
        return false;
    code = m_exitCode;
    return true;
}

// The child's one reaper, and its restart monitor while monitoring is on.
void SubProcess::mointorRoutine()
{
    setThreadName("SubProcess");
    const std::vector<std::string> restartArgs = recoverArgs(m_args);
    bool restarted = false;
    bool interrupt = false;
    std::unique_lock<std::mutex> guard(m_mutex);
    for (;;) {
        const pid_t pid = m_pid;
        guard.unlock();
        // WNOWAIT leaves the child a zombie, so its pid stays reserved until it is
        // reaped below under the mutex: terminate() can never signal a stranger.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        const int waitError = errno;
        guard.lock();
        uint32_t code = 0;
        if (rc == 0) {
            ::waitpid(pid, nullptr, 0);
            code = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                              : 128u + static_cast<uint32_t>(info.si_status);
        }
        if (m_endedByUs)
            code = kTerminatedByDaemon;
        m_running = false;
        m_exitCode = code;
        m_hasExitCode = true;
        m_changed.notify_all();
        if (rc != 0) {
            LOG_ERROR("Error: WaitForSingleObject failed with retCode(%d)", waitError);
            break;
        }
        if (!m_monitoring)
            break;
        if (code == kTerminatedByDaemon) {
            LOG_DEBUG("Killed by daemon");
            break;
        }
        if (code == kFailureExitCode) {
            interrupt = restarted;
            break;
        }
        m_restartPending = true;
        m_changed.wait_for(guard, m_timing.restartPause, [this] { return m_stopping || !m_monitoring; });
        m_restartPending = false;
        if (m_stopping || !m_monitoring)
            break;
        LOG_INFO("Restart %s, exit code %d", restartArgs.front(), code);
        if (!start(restartArgs, m_showInParentConsole)) {
            m_pid = 0;
            break;
        }
        restarted = true;
    }
    m_monitoring = false;
    guard.unlock();
    m_changed.notify_all();
    LOG_DEBUG("Exit the daemon thread\n");
    if (interrupt)
        ::kill(::getpid(), SIGINT);
}

} // namespace vexa
