/*
 * Exercises SubProcess, which starts a child program, can restart it through a monitor, and ends
 * it. The child is a stub program whose mode is its first argument. Tests steer the stub through
 * files in a fresh directory: a log gets one line per start, and a gate file makes the stub wait,
 * so the test chooses when the child exits. A SIGINT handler counts the interrupts SubProcess
 * raises. Shortened timings let restarts and terminations finish well inside the tests' waits.
 */
#include "utils/SubProcess.h"

#include "utils/FileHelper.h"
#include "utils/tests/TestSupport.h"
#include "utils/tests/stubs/ProcessStub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>

namespace vexa {
namespace {

using test::stubPath;

// Atomic because the signal handler increments it while the test thread polls it.
std::atomic<int> g_interrupts{0};

void countInterrupt(int)
{
    ++g_interrupts;
}

// A 50 ms pause before a restart and a 200 ms grace after a terminate request, so that the
// stubborn child is ended quickly.
SubProcess::Timing fastTiming()
{
    SubProcess::Timing timing;
    timing.restartPause = std::chrono::milliseconds(50);
    timing.terminateGrace = std::chrono::milliseconds(200);
    return timing;
}

// Signal 0 only checks that the pid exists. A zombie still exists, so ESRCH means the child was
// also waited for, not merely ended.
bool reaped(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class SubProcessTest : public ::testing::Test {
protected:
    // Without the counting handler, the SIGINT that SubProcess raises would take its default
    // action and end the test process. TearDown puts the saved action back.
    void SetUp() override
    {
        g_interrupts = 0;
        // Zero-initialised, so the handler runs with an empty sa_mask and no flags.
        struct sigaction action = {};
        action.sa_handler = countInterrupt;
        ::sigaction(SIGINT, &action, &m_oldInterrupt);
    }
    void TearDown() override { ::sigaction(SIGINT, &m_oldInterrupt, nullptr); }

    // A stub that logs its arguments, waits for the gate file and exits with
    // `first`, or with `recovered` when started with "--recover".
    std::vector<std::string> recordArgs(int first, int recovered)
    {
        // The stub logs everything after its mode. For example, recordArgs(0, 2) is logged as
        // logPrefix(0, 2), and the restart adds " --recover".
        return {stubPath(), "record", m_log, std::to_string(first), std::to_string(recovered), m_gate,
                "--auxiliary", "-c", "boot.config"};
    }
    // Must match recordArgs after "record" word for word, since log lines are compared whole.
    std::string logPrefix(int first, int recovered) const
    {
        return m_log + " " + std::to_string(first) + " " + std::to_string(recovered) + " " + m_gate +
               " --auxiliary -c boot.config";
    }
    // close(-1) fails, so a zero result checks both that the gate was created and that it was
    // closed.
    void openGate() { ASSERT_EQ(::close(::open(m_gate.c_str(), O_CREAT | O_WRONLY, 0600)), 0); }
    static uint32_t waitExitCode(SubProcess& child)
    {
        uint32_t code = 0;
        // exitCode stays false while the child runs. If the wait times out, this returns 0 and the
        // expectation fails.
        EXPECT_TRUE(test::waitUntil([&] { return child.exitCode(code); }));
        return code;
    }

    // m_log and m_gate are built from m_dir, which works only because members are initialised in
    // declaration order.
    test::TempDir m_dir;
    std::string m_log = m_dir.file("starts.log");
    std::string m_gate = m_dir.file("gate");
    struct sigaction m_oldInterrupt = {};
};

TEST_F(SubProcessTest, RestartedOnceWithRecoverThenFailureCodeInterrupts)
{
    // The first start exits 0, and the monitor restarts the child with "--recover". That start
    // exits with kFailureExitCode, which raises one SIGINT and ends monitoring.
    SubProcess child(recordArgs(0, SubProcess::kFailureExitCode), fastTiming());
    // Passing false here is what showInParentConsole reports at the end, even after the restart.
    ASSERT_TRUE(child.execute(false));
    EXPECT_TRUE(child.poll());
    // Switching the monitor on twice succeeds both times.
    EXPECT_TRUE(child.setRestartMonitor(true));
    EXPECT_TRUE(child.setRestartMonitor(true));
    EXPECT_TRUE(child.monitoring());
    // The gate opens only after the monitor is on, so the first exit is seen by the monitor.
    openGate();

    // The interrupt comes last in the sequence, so waiting for it waits for the restart as well.
    ASSERT_TRUE(test::waitUntil([] { return g_interrupts.load() > 0; }));
    EXPECT_EQ(test::readLines(m_log),
              (std::vector<std::string>{logPrefix(0, 2), logPrefix(0, 2) + " --recover"}));
    EXPECT_EQ(waitExitCode(child), SubProcess::kFailureExitCode);
    EXPECT_TRUE(test::waitUntil([&] { return !child.monitoring(); }));
    EXPECT_FALSE(child.showInParentConsole()); // the restart kept the first start's choice
    EXPECT_EQ(g_interrupts.load(), 1);
}

TEST_F(SubProcessTest, EndsThatAreNotRestarted)
{
    struct Case {
        const char* what;
        int first;
        bool monitorOffBeforeEnd;
    };
    // Neither a failure code on the first start nor switching monitoring off leads to a restart.
    const Case cases[] = {
        {"failure code on the first start", SubProcess::kFailureExitCode, false},
        {"monitoring switched off while it ran", 0, true},
    };
    for (const Case& c : cases) {
        // Each case first removes the last case's log and gate. The log then holds only this
        // case's start, and the stub waits for the gate again.
        SCOPED_TRACE(c.what);
        ::unlink(m_log.c_str());
        ::unlink(m_gate.c_str());
        {
            SubProcess child(recordArgs(c.first, 0), fastTiming());
            ASSERT_TRUE(child.execute(true));
            ASSERT_TRUE(child.setRestartMonitor(true));
            if (c.monitorOffBeforeEnd) {
                EXPECT_TRUE(child.setRestartMonitor(false));
            }
            openGate();
            EXPECT_EQ(waitExitCode(child), static_cast<uint32_t>(c.first));
            EXPECT_TRUE(test::waitUntil([&] { return !child.monitoring(); }));
            // Once the child has ended, poll reports false, and the monitor cannot be switched on
            // again.
            EXPECT_FALSE(child.poll());
            EXPECT_FALSE(child.setRestartMonitor(true)); // nothing left to watch
            // Capture begins just before the destructor runs, so only what the destructor prints
            // is checked.
            testing::internal::CaptureStdout();
        } // joins the monitor
        // A child that ended by itself is no failure of the one that ends the object.
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("ERROR"), std::string::npos);
        EXPECT_EQ(test::readLines(m_log), std::vector<std::string>{logPrefix(c.first, 0)});
        // Only a recovered start that fails raises an interrupt.
        EXPECT_EQ(g_interrupts.load(), 0);
    }
}

TEST_F(SubProcessTest, ARestartPendingIsCancelled)
{
    // A 30 s pause keeps the restart pending after the child exits with 1. The gate is opened
    // beforehand, so the child exits at once. Terminate, or switching monitoring off, must cancel
    // the pause.
    SubProcess::Timing slow = fastTiming();
    slow.restartPause = std::chrono::seconds(30);
    for (bool byTerminate : {true, false}) {
        SCOPED_TRACE(byTerminate ? "terminate" : "monitoring off");
        ::unlink(m_log.c_str());
        openGate();
        const auto begin = std::chrono::steady_clock::now();
        {
            SubProcess child(recordArgs(1, 1), slow);
            ASSERT_TRUE(child.execute(true));
            // The child may end before the monitor is on; then nothing is pending.
            if (!child.setRestartMonitor(true))
                continue;
            // The child has ended, and the restart now waits in its pause.
            waitExitCode(child);
            if (byTerminate) {
                child.terminate();
            } else {
                EXPECT_TRUE(child.setRestartMonitor(false));
            }
            EXPECT_TRUE(test::waitUntil([&] { return !child.monitoring(); }));
        }
        // The bound is below the 30 s pause, so a pause that ran out instead of being cancelled
        // fails here. A single log line shows no restart happened.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
        EXPECT_EQ(test::readLines(m_log).size(), 1u);
    }
}

TEST_F(SubProcessTest, TerminateIsTheDaemonsEnd)
{
    // In "sleep" mode the stub ends on SIGTERM. In "stubborn" mode it ignores SIGTERM once it has
    // created its ready file. Terminate must end both, report kTerminatedByDaemon, stop monitoring
    // and reap the child without an interrupt.
    for (const char* mode : {"sleep", "stubborn"}) {
        SCOPED_TRACE(mode);
        const std::string ready = m_dir.file(std::string(mode) + ".ready");
        SubProcess child({stubPath(), mode, ready}, fastTiming());
        ASSERT_TRUE(child.execute(true));
        ASSERT_TRUE(child.setRestartMonitor(true));
        if (std::string(mode) == "stubborn") {
            // Waiting for the ready file makes sure terminate meets a child that SIGTERM alone
            // does not end.
            ASSERT_TRUE(test::waitUntil([&] { return fileExists(ready); })); // SIGTERM is ignored now
        }
        const pid_t pid = child.pid();
        child.terminate();
        // poll is already false right after terminate returns.
        EXPECT_FALSE(child.poll());
        EXPECT_EQ(waitExitCode(child), SubProcess::kTerminatedByDaemon);
        EXPECT_TRUE(test::waitUntil([&] { return !child.monitoring(); }));
        EXPECT_TRUE(reaped(pid));
    }
    EXPECT_EQ(g_interrupts.load(), 0);
}

TEST_F(SubProcessTest, DestructionEndsARunningChild)
{
    pid_t pid = 0;
    {
        // With monitoring on, the destructor alone must end the child and reap it.
        SubProcess child({stubPath(), "sleep"}, fastTiming());
        ASSERT_TRUE(child.execute(false));
        ASSERT_TRUE(child.setRestartMonitor(true));
        pid = child.pid();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(reaped(pid));
}

TEST_F(SubProcessTest, ChildStartsCleanInItsChosenSession)
{
    // Ours: a blocked and an ignored signal, and a descriptor without close-on-exec.
    sigset_t blocked;
    sigset_t oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // The blocked SIGUSR1, the ignored SIGUSR2 and the descriptor opened below are state the child
    // must not inherit. The "report" stub writes its status lines, its open descriptors and
    // whether it leads a session.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
    struct sigaction ignore = {};
    struct sigaction oldUsr2 = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &oldUsr2);
    const int leaked = ::open("/dev/null", O_RDONLY);
    // At 3 or above, the descriptor lies past the standard three, which are the only ones the
    // report may list.
    ASSERT_GE(leaked, 3);

    for (bool inParentConsole : {true, false}) {
        SCOPED_TRACE(inParentConsole);
        const std::string out = m_dir.file(inParentConsole ? "parent" : "own");
        SubProcess child({stubPath(), "report", out}, fastTiming());
        ASSERT_TRUE(child.execute(inParentConsole));
        EXPECT_EQ(waitExitCode(child), 0u);
        const std::string report = test::readText(out);
        EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
        // Signals 32 and 33 belong to the C library, which manages them itself.
        const size_t ign = report.find("SigIgn:\t");
        ASSERT_NE(ign, std::string::npos) << report;
        // "SigIgn:\t" is 8 characters, followed by 16 hex digits of the mask.
        const uint64_t ignored = std::stoull(report.substr(ign + 8, 16), nullptr, 16);
        // Bit n-1 stands for signal n, so 3ull << 31 covers signals 32 and 33, the only ignored
        // signals allowed.
        EXPECT_EQ(ignored & ~(3ull << 31), 0u) << report;
        EXPECT_NE(report.find("fds: 0 1 2\n"), std::string::npos) << report;
        // execute(true) leaves the child in the parent's session; execute(false) makes the child a
        // session leader.
        EXPECT_NE(report.find(inParentConsole ? "session-leader: no" : "session-leader: yes"), std::string::npos)
            << report;
    }

    ::close(leaked);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    // Puts back the mask saved above, after SIGUSR2's action and the descriptor.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

TEST_F(SubProcessTest, ArgumentsAndFailedStarts)
{
    using Args = std::vector<std::string>;
    // "--recover" is appended unless it is already the last argument: an earlier "--recover" still
    // gets another one.
    EXPECT_EQ(SubProcess::recoverArgs({"/bin/selvane", "--auxiliary"}),
              (Args{"/bin/selvane", "--auxiliary", "--recover"}));
    EXPECT_EQ(SubProcess::recoverArgs({"/bin/selvane", "--recover"}), (Args{"/bin/selvane", "--recover"}));
    EXPECT_EQ(SubProcess::recoverArgs({"/bin/selvane", "--recover", "-s"}),
              (Args{"/bin/selvane", "--recover", "-s", "--recover"}));

    struct Case {
        Args args;
        const char* line;
    };
    // An empty vector fails before any start. A program that does not exist fails when started,
    // with error 2 (ENOENT). In both cases, the later calls on the child also log an invalid
    // handle.
    const Case cases[] = {
        {{}, "Error: launch subProcess failed: empty argument vector"},
        {{m_dir.file("missing-program")}, "Error: CreateProcess failed with error(2)"},
    };
    for (const Case& c : cases) {
        // Capture spans the object's whole life, including its destructor.
        testing::internal::CaptureStdout();
        {
            SubProcess child(c.args, fastTiming());
            EXPECT_FALSE(child.execute(true));
            EXPECT_FALSE(child.poll());
            EXPECT_FALSE(child.setRestartMonitor(true));
            // Switching the monitor off succeeds even when there is no child.
            EXPECT_TRUE(child.setRestartMonitor(false));
            EXPECT_FALSE(child.monitoring());
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("Error: invalid process handle"), std::string::npos) << out;
    }
}

TEST_F(SubProcessTest, CreateDaemonStartsWithoutWaiting)
{
    // The gate is open, so the stub exits right after logging and waitpid below returns.
    openGate();
    ASSERT_TRUE(createDaemon(recordArgs(0, 0)));
    // createDaemon returns without waiting, so the test waits for the log line to appear.
    EXPECT_TRUE(test::waitUntil([&] { return test::readLines(m_log).size() == 1; }));
    EXPECT_EQ(test::readLines(m_log), std::vector<std::string>{logPrefix(0, 0)});
    int status = 0;
    ::waitpid(-1, &status, 0); // no zombie left behind by the test

    testing::internal::CaptureStdout();
    // An empty vector and a missing program both fail, each with its own log line.
    EXPECT_FALSE(createDaemon({}));
    EXPECT_FALSE(createDaemon({m_dir.file("missing-program")}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("create Daemon failed with empty argument vector"), std::string::npos) << out;
    EXPECT_NE(out.find("createDaemon failed with CreateProcess: 2"), std::string::npos) << out;
}

// A record ends the one process it names, and only while that process runs; a
// record that others could have written or planted is not followed.
TEST_F(SubProcessTest, KillRecordedProcessEndsOnlyTheRecordedProcess)
{
    const std::string record = m_dir.file("child.pid");
    // waitpid with WNOHANG returns 0 only while the child has not yet ended.
    const auto running = [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    };
    struct Case {
        const char* what;
        std::function<void(pid_t)> spoil; // makes the record of pid untrustworthy
    };
    // Each case makes the record unfit in one way, and killRecordedProcess must then end nothing.
    // The first case writes a second field of 1, which the running stub's start time is not.
    const std::vector<Case> cases = {
        {"another start time (the pid taken over by a newer process)",
         [&](pid_t pid) { m_dir.write("child.pid", std::to_string(pid) + " 1\n"); }},
        {"a record others may write",
         [&](pid_t pid) {
             ASSERT_TRUE(recordProcess(record, pid));
             ::chmod(record.c_str(), 0666);
         }},
        {"a link to a record",
         [&](pid_t pid) {
             ASSERT_TRUE(recordProcess(record + ".real", pid));
             boost::filesystem::create_symlink(record + ".real", record);
         }},
        {"no record at all", [&](pid_t) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed, so each case starts with no record and no link.
        boost::filesystem::remove(record);
        boost::filesystem::remove(record + ".real");
        // The stub is started directly, not as a SubProcess child, so only the record leads to it.
        const pid_t pid = test::spawnProgram({stubPath(), "sleep"});
        ASSERT_GT(pid, 0);
        c.spoil(pid);
        EXPECT_FALSE(killRecordedProcess(record));
        EXPECT_TRUE(running(pid));
        ::kill(pid, SIGKILL);
        // The stub is ended with SIGKILL and waited for, so the next case starts clean.
        test::waitExit(pid);
    }

    boost::filesystem::remove(record);
    const pid_t victim = test::spawnProgram({stubPath(), "sleep"});
    // The bystander runs the same program file, so matching on the program alone would end it too.
    const pid_t bystander = test::spawnProgram({stubPath(), "sleep"}); // the same program file
    ASSERT_GT(victim, 0);
    ASSERT_GT(bystander, 0);
    ASSERT_TRUE(recordProcess(record, victim));
    EXPECT_TRUE(killRecordedProcess(record));
    // waitExit returns minus the signal number, so the victim must have ended by SIGKILL.
    EXPECT_EQ(test::waitExit(victim), -SIGKILL);
    // The record is still there, but the process it names has ended.
    EXPECT_FALSE(killRecordedProcess(record)) << "a record of an ended process ends nothing";
    EXPECT_TRUE(running(bystander));
    ::kill(bystander, SIGKILL);
    test::waitExit(bystander);

    // Only root can start the stub under user id 65534.
    if (::geteuid() == 0) {
        // The record of a process that runs as another user is not the caller's to end.
        const pid_t other = test::spawnProgram({stubPath(), "sleep-as", "65534"});
        ASSERT_GT(other, 0);
        // The stub is recorded only once its status shows the new user id.
        ASSERT_TRUE(test::waitUntil([&] {
            return test::readText("/proc/" + std::to_string(other) + "/status").find("Uid:\t65534\t65534") !=
                   std::string::npos;
        }));
        ASSERT_TRUE(recordProcess(record, other));
        EXPECT_FALSE(killRecordedProcess(record));
        EXPECT_TRUE(running(other));
        ::kill(other, SIGKILL);
        test::waitExit(other);
    }
}

// The record follows the child through its restarts.
TEST_F(SubProcessTest, RecordFileNamesTheChildThatRunsNow)
{
    const std::string record = m_dir.file("child.pid");
    // The first start exits 1 and is restarted. The gate is open by then, so the recovered start
    // exits 0.
    SubProcess child(recordArgs(1, 0), fastTiming());
    // The record file is set before execute, so the first start is recorded too.
    child.setRecordFile(record);
    ASSERT_TRUE(child.execute(false));
    const pid_t first = child.pid();
    // atoi reads the pid at the start of the record and stops at the first non-digit.
    EXPECT_EQ(std::atoi(test::readText(record).c_str()), first);
    ASSERT_TRUE(child.setRestartMonitor(true));
    openGate();
    // Both log lines and a changed pid show the restart happened before the record is read again.
    ASSERT_TRUE(test::waitUntil([&] { return test::readLines(m_log).size() == 2 && child.pid() != first; }));
    EXPECT_EQ(std::atoi(test::readText(record).c_str()), child.pid());
    child.terminate();
}

} // namespace
} // namespace vexa
