/*
 * Checks runMainLoop against a scripted MainLoopHost whose waitEvent replays one step per wake-up
 * while every override logs its name into calls. Each test compares the logged call order, the
 * start-exit lock count and, where captured, the printed notice, for a negative, zero or positive
 * wait. A run ends either on the exit flag or by returning with the lock still held once no
 * clients remain.
 */
#include "service/src/daemon/ServiceMain.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test::captureStdout;

// A scripted run of the loop: each wake-up runs the next step, which may set the exit
// flag or change the clients; what the loop did is written to calls.
class ScriptedHost : public MainLoopHost {
public:
    ScriptedHost(std::atomic<bool>& exitFlag, std::vector<std::function<void()>> wakeUps)
        : m_exitFlag(exitFlag), m_wakeUps(std::move(wakeUps))
    {
    }
    void waitEvent() override
    {
        calls.push_back("wait");
        // When the script runs out, setting the flag stops the loop; with three scripted steps, a
        // fourth wait ends the run.
        if (m_next < m_wakeUps.size())
            m_wakeUps[m_next++]();
        else
            m_exitFlag = true; // a runaway loop ends the test instead of hanging it
    }
    bool hasClients() override
    {
        calls.push_back(clients ? "clients" : "no clients");
        return clients;
    }
    bool lockStartExit() override
    {
        calls.push_back("lock");
        // held counts locks minus unlocks, so 1 after a run means the loop returned still holding
        // start-exit.
        ++held;
        return true;
    }
    void unlockStartExit() override
    {
        calls.push_back("unlock");
        --held;
    }
    void waitBeforeExit(int seconds) override
    {
        calls.push_back("sleep " + std::to_string(seconds));
        // onSleep lets a test change state while the loop is in its delay, after the notice has
        // printed.
        if (onSleep)
            onSleep();
    }

    bool clients = false;
    int held = 0;
    std::function<void()> onSleep;
    std::vector<std::string> calls;

private:
    std::atomic<bool>& m_exitFlag;
    std::vector<std::function<void()>> m_wakeUps;
    // Index of the next scripted step; it only grows.
    size_t m_next = 0;
};

using Calls = std::vector<std::string>;

TEST(MainLoopTest, NegativeWaitLeavesOnlyOnTheExitFlag)
{
    std::atomic<bool> exitFlag{false};
    ScriptedHost host(exitFlag, {[] {}, [] {}, [&] { exitFlag = true; }});
    // With -1 the loop never checks clients or locks, so only the third step's flag ends it.
    runMainLoop(exitFlag, -1, host);
    EXPECT_EQ(host.calls, (Calls{"wait", "wait", "wait"}));
}

TEST(MainLoopTest, ExitFlagSetBeforehandSkipsTheLoop)
{
    std::atomic<bool> exitFlag{true};
    ScriptedHost host(exitFlag, {});
    runMainLoop(exitFlag, 0, host);
    EXPECT_TRUE(host.calls.empty());
}

TEST(MainLoopTest, ZeroWaitLeavesWhenTheLastClientIsGoneHoldingStartExit)
{
    std::atomic<bool> exitFlag{false};
    ScriptedHost host(exitFlag, {[] {}});
    const std::string out = captureStdout([&] { runMainLoop(exitFlag, 0, host); });
    // A zero wait skips waitBeforeExit altogether yet still prints the notice.
    EXPECT_EQ(host.calls, (Calls{"wait", "lock", "no clients"}));
    EXPECT_EQ(host.held, 1);
    EXPECT_NE(out.find("Wait 0 seconds before main program exits"), std::string::npos);
}

TEST(MainLoopTest, WaitStaysWhileAClientRegisteredMeanwhile)
{
    std::atomic<bool> exitFlag{false};
    // self is filled in after construction because the lambdas need the host they are passed to.
    ScriptedHost* self = nullptr;
    ScriptedHost host(exitFlag, {[&] { self->clients = true; }, [&] { self->clients = false; }});
    self = &host;
    const std::string out = captureStdout([&] { runMainLoop(exitFlag, 5, host); });
    // Clients found under the lock make the loop unlock and wait again; the second wake-up removes
    // them, so the run ends holding the lock.
    EXPECT_EQ(host.calls, (Calls{"wait", "sleep 5", "lock", "clients", "unlock", "wait", "sleep 5",
                                 "lock", "no clients"}));
    EXPECT_EQ(host.held, 1);
    EXPECT_EQ(test::countOccurrences(out, "Wait 5 seconds before main program exits"), 2u);
}

TEST(MainLoopTest, ExitFlagSetDuringTheWaitLeavesAfterReleasingStartExit)
{
    std::atomic<bool> exitFlag{false};
    ScriptedHost host(exitFlag, {[] {}});
    host.clients = true;
    // The break signal arrives while the loop sleeps.
    host.onSleep = [&] { exitFlag = true; };
    captureStdout([&] { runMainLoop(exitFlag, 1, host); });
    // The flag set during the sleep still lets the client check and unlock run, then ends the loop
    // before another wait.
    EXPECT_EQ(host.calls, (Calls{"wait", "sleep 1", "lock", "clients", "unlock"}));
    EXPECT_EQ(host.held, 0);
}

} // namespace
} // namespace vexa
