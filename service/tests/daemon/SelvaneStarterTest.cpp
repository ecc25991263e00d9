/*
 * Tests SelvaneStarter against a bash script written where the boot tool belongs. The script
 * appends its arguments to a file beside the install folder and takes the alive, ready and
 * start-exit mutexes with flock on the runtime directory's lock files. Each test builds a fresh
 * FrontWorld, writes the script with one scenario's body and runs checkAndStartService with a
 * short wait step. It then inspects the captured stdout, the recorded argument lines and which
 * mutexes are held elsewhere. stop() releases start-exit, which lets a script blocked in
 * wait_start_exit go on and end.
 */
#include "service/tests/support/FrontTestSupport.h"
#include "tools/selvane/SelvaneStarter.h"
#include "utils/FileHelper.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace vexa {
namespace {

using test::captureStdout;
using test::freeElsewhere;
using test::FrontWorld;
using test::readLines;
using test::waitUntil;

// Records its arguments, then runs body: a stand-in for the boot tool that takes its
// mutexes with flock(1) on the same lock files.
void writeBootTool(const FrontWorld& world, const std::string& body)
{
    // The script is written through the world at install/bin/selvane, and chmod uses the path the
    // starter itself looks up, so both must name the same file for the starter to find an
    // executable program.
    const std::string path = SelvaneStarter::programPath(world.installDir());
    // Each helper opens its lock file for append on its own descriptor (3, 4, 5) and blocks in
    // flock until it gets the lock. The descriptor stays open, so the lock is held until the
    // script exits. The arguments land in "$VEXA_INSTALL_DIR/../args", which the tests read as
    // world.path("args").
    world.write("install/bin/selvane",
                "#!/bin/bash\n"
                "R=\"$VEXA_RUNTIME_DIR\"\n"
                "echo \"$*\" >> \"$VEXA_INSTALL_DIR/../args\"\n"
                "alive() { exec 3>>\"$R/vexa_selvane_alive.mutex\"; flock 3; }\n"
                "ready() { exec 4>>\"$R/vexa_selvane_ready.mutex\"; flock 4; }\n"
                "wait_start_exit() { exec 5>>\"$R/vexa_selvane_start_exit.mutex\"; flock 5; }\n" +
                    body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Only the length of one waiting round is shortened; every other Timing field keeps its default.
SelvaneStarter::Timing fastTiming(int stepMs)
{
    SelvaneStarter::Timing timing;
    timing.waitStep = std::chrono::milliseconds(stepMs);
    return timing;
}

// The script holds alive and ready, then blocks on start-exit, which the starter keeps while
// selvane runs. The expected argument line shows --auxiliary, then --silent, then one -c for each
// config file in the order given.
TEST(SelvaneStarterTest, ReadyBootToolRunsUntilStopReleasesStartExit)
{
    FrontWorld world;
    writeBootTool(world, "alive; ready; wait_start_exit; echo exited >> \"$VEXA_INSTALL_DIR/../events\"");
    SelvaneStarter starter(fastTiming(10));
    // With restart off, the script ending after stop is not followed by a second run with
    // --recover.
    starter.setRestart(false);
    std::string out = captureStdout([&] {
        EXPECT_TRUE(starter.checkAndStartService({"a.cfg", "b.cfg"}, 10, true));
    });
    EXPECT_NE(out.find("Info: No running selvane process. Start selvane daemon..."), std::string::npos);
    EXPECT_NE(out.find("Info: Selvane is running."), std::string::npos) << out;
    EXPECT_EQ(readLines(world.path("args")),
              (std::vector<std::string>{"--auxiliary --silent -c a.cfg -c b.cfg"}));
    // Held by the starter, so a lock attempt from anywhere else fails.
    EXPECT_FALSE(freeElsewhere(SelvaneStarter::kStartExitMutexName));

    starter.stop();
    // The script ends on its own thread of time after stop releases start-exit, so the events file
    // is polled until its one line appears.
    EXPECT_TRUE(waitUntil([&] { return readLines(world.path("events")).size() == 1; }));
}

TEST(SelvaneStarterTest, NotSilentLeavesOutTheSilentSwitch)
{
    FrontWorld world;
    writeBootTool(world, "alive; ready; wait_start_exit");
    SelvaneStarter starter(fastTiming(10));
    starter.setRestart(false);
    // Silent is false and the config list is empty, so neither --silent nor any -c is passed.
    captureStdout([&] { EXPECT_TRUE(starter.checkAndStartService({}, 10, false)); });
    EXPECT_EQ(readLines(world.path("args")), (std::vector<std::string>{"--auxiliary"}));
    starter.stop();
}

TEST(SelvaneStarterTest, MissingProgramFailsAndReleasesStartExit)
{
    // No script is written, so the program path does not exist.
    FrontWorld world;
    SelvaneStarter starter(fastTiming(10));
    const std::string out =
        captureStdout([&] { EXPECT_FALSE(starter.checkAndStartService({}, 1, true)); });
    EXPECT_NE(out.find("Error: Cannot find selvane program: " +
                       SelvaneStarter::programPath(world.installDir()) + "."),
              std::string::npos);
    EXPECT_NE(out.find("Error: failed to start selvane daemon"), std::string::npos);
    EXPECT_NE(out.find("Error: Failed to start selvane"), std::string::npos);
    // After the failure start-exit is free again and no child pid is recorded (0).
    EXPECT_TRUE(freeElsewhere(SelvaneStarter::kStartExitMutexName));
    EXPECT_EQ(starter.childPid(), 0);
}

TEST(SelvaneStarterTest, StartExitHeldElsewhereStartsNothing)
{
    FrontWorld world;
    writeBootTool(world, "alive; ready; wait_start_exit");
    GlobalMutex other(SelvaneStarter::kStartExitMutexName);
    // The lock is taken on a thread that ends at once, while `other` lives on, so the starter
    // finds start-exit held by someone else.
    std::thread([&] { ASSERT_TRUE(other.tryLock()); }).join();
    SelvaneStarter starter(fastTiming(10));
    const std::string out =
        captureStdout([&] { EXPECT_FALSE(starter.checkAndStartService({}, 1, true)); });
    // The lock file actually used, not the name it was derived from.
    EXPECT_NE(out.find("Error: Lock StartExitMutex:" + world.runtimeDir() + "/vexa_selvane_start_exit.mutex failed."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Error: Failed to start selvane"), std::string::npos);
    EXPECT_EQ(starter.childPid(), 0);
    // No args file proves the script was never run.
    EXPECT_FALSE(fileExists(world.path("args")));
}

// A boot tool already alive is ended only when it is this install's: a program of
// the same name from another folder belongs to someone else.
TEST(SelvaneStarterTest, ABootToolNamedAliveElsewhereIsLeftAlone)
{
    FrontWorld world;
    // The body skips alive because the test holds that lock itself below; calling it would block
    // the script.
    writeBootTool(world, "ready; wait_start_exit");
    boost::filesystem::create_directories(world.path("other/bin"));
    const std::string stranger = world.path("other/bin/selvane");
    // A copy of /bin/sleep named selvane, so the kernel reports the process name as selvane
    // although the program lives in another folder.
    boost::filesystem::copy_file("/bin/sleep", stranger);
    const pid_t pid = test::spawnProgram({stranger, "600"});
    ASSERT_GT(pid, 0);
    // /proc/<pid>/comm shows the new name only once the exec has happened, so the test waits for
    // it before going on.
    ASSERT_TRUE(waitUntil([&] { return test::readText("/proc/" + std::to_string(pid) + "/comm") == "selvane\n"; }));
    GlobalMutex alive(SelvaneStarter::kAliveMutexName);
    // With alive held elsewhere, the starter sees a boot tool already alive and must decide
    // whether it is this install's.
    std::thread([&] { ASSERT_TRUE(alive.tryLock()); }).join();

    SelvaneStarter starter(fastTiming(10));
    starter.setRestart(false);
    const std::string out = captureStdout([&] { EXPECT_TRUE(starter.checkAndStartService({}, 10, true)); });
    EXPECT_NE(out.find("Info: Selvane is running."), std::string::npos) << out;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child is still running, so the stranger was not
    // ended.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the other folder's selvane was ended";
    starter.stop();
    ::kill(pid, SIGKILL);
    // Reaps the sleep process, which would otherwise keep running for 600 seconds.
    test::waitExit(pid);
}

TEST(SelvaneStarterTest, BootToolThatNeverGetsReadyTimesOut)
{
    FrontWorld world;
    // The script exits without ever taking ready, so the starter waits out its whole budget.
    writeBootTool(world, "exit 0");
    SelvaneStarter starter(fastTiming(10));
    starter.setRestart(false);
    const std::string out =
        captureStdout([&] { EXPECT_FALSE(starter.checkAndStartService({}, 2, true)); });
    EXPECT_NE(out.find("Info: Service has been waiting for Selvane to boot up for 1 seconds ..."),
              std::string::npos);
    EXPECT_NE(out.find("Info: Service has been waiting for Selvane to boot up for 2 seconds ..."),
              std::string::npos);
    EXPECT_NE(out.find("Error: Service wait Selvane to get ready failed due to timeout after 2 seconds."),
              std::string::npos);
    EXPECT_NE(out.find("      ** Suggestion: The timeout by default is 10 seconds"), std::string::npos);
    EXPECT_NE(out.find("                     \"selvane_boot_timeout_sec\":   10,\n"), std::string::npos);
    EXPECT_NE(out.find("Error: Failed to start selvane"), std::string::npos);
    EXPECT_TRUE(freeElsewhere(SelvaneStarter::kStartExitMutexName));
}

TEST(SelvaneStarterTest, TimeWhileTheBootToolIsAliveIsNotCounted)
{
    FrontWorld world;
    // Far longer than the counted budget of 20 rounds of 40 ms, which only has to
    // cover the start of the boot tool until it holds alive.
    writeBootTool(world, "alive; sleep 2; ready; wait_start_exit");
    // Rounds of 40 ms instead of 10 ms.
    SelvaneStarter starter(fastTiming(40));
    starter.setRestart(false);
    const std::string out =
        captureStdout([&] { EXPECT_TRUE(starter.checkAndStartService({}, 2, true)); });
    EXPECT_NE(out.find("Info: Selvane is running."), std::string::npos) << out;
    starter.stop();
}

TEST(SelvaneStarterTest, ZeroTimeoutDecidesAtTheFirstRound)
{
    FrontWorld world;
    // Not ready at the first round, however slowly the starter gets there on a busy machine.
    writeBootTool(world, "alive; sleep 2; ready; wait_start_exit");
    SelvaneStarter starter(fastTiming(10));
    starter.setRestart(false);
    const std::string out =
        captureStdout([&] { EXPECT_FALSE(starter.checkAndStartService({}, 0, true)); });
    EXPECT_NE(out.find("failed due to timeout after 0 seconds."), std::string::npos);
}

TEST(SelvaneStarterTest, BootToolEndingByItselfIsRestartedWithRecover)
{
    FrontWorld world;
    // "${@: -1}" is the last argument. The first run has no --recover; it exits 1 after 0.2 s. The
    // rerun gets --recover appended, then waits on start-exit and exits 0.
    writeBootTool(world, "alive; ready\n"
                         "if [ \"${@: -1}\" = --recover ]; then wait_start_exit; exit 0; fi\n"
                         "sleep 0.2; exit 1");
    SelvaneStarter starter(fastTiming(10));
    starter.setRestart(true);
    captureStdout([&] {
        EXPECT_TRUE(starter.checkAndStartService({"a.cfg"}, 10, true));
        // Waiting inside captureStdout keeps the restart's output from reaching the real stdout.
        EXPECT_TRUE(waitUntil([&] { return readLines(world.path("args")).size() == 2; }));
    });
    EXPECT_EQ(readLines(world.path("args")),
              (std::vector<std::string>{"--auxiliary --silent -c a.cfg",
                                        "--auxiliary --silent -c a.cfg --recover"}));
    starter.stop();
}

} // namespace
} // namespace vexa
