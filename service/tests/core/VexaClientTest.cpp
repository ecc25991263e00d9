/*
 * Checks VexaClient's bookkeeping through its public calls, each client built from an empty
 * TestConfig unless a settings file is loaded into it first. The tests cover how the version words
 * are cut down, the task and wait counters and the completion rate read from a FakeClock, and a
 * task cap read from service_settings. They also check that destruction hands the client's
 * connection to the poller to close, and that group tags are kept as a set.
 */
#include "service/src/core/VexaClient.h"

#include "service/tests/support/FakeClock.h"
#include "utils/Log.h"
#include "utils/Poller.h"
#include "utils/tests/IpcTestSupport.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using test::FakeClock;
using test::TempDir;

class TestConfig : public ServiceConfigParser {};

TEST(VexaClientTest, KeepsLowSixteenBitsOfTheVersions)
{
    TestConfig config;
    // 65537 is 0x10001, and 0x20003 has 3 in its low half, so the getters return 1 and 3: only the
    // low 16 bits of each version word are kept.
    VexaClient client(1, "cam", 65537, 0x20003, -1, config);
    EXPECT_EQ(client.getApiMajorVersion(), 1);
    EXPECT_EQ(client.getApiMinorVersion(), 3);
    EXPECT_EQ(client.getId(), 1u);
    EXPECT_EQ(client.getName(), "cam");
    EXPECT_EQ(client.getSocket(), -1);
    EXPECT_TRUE(client.isAlive());
    client.setAlive(false);
    EXPECT_FALSE(client.isAlive());
}

TEST(VexaClientTest, FinishedTasksAreCountedAndRated)
{
    FakeClock clock;
    TestConfig config;
    VexaClient client(2, "cam", 1, 0, -1, config, clock);
    for (int i = 0; i < 3; ++i)
        client.increaseTaskNum();
    clock.setSteadyMs(0);
    client.onTaskDone();
    clock.setSteadyMs(50);
    client.onTaskDone();
    // Three tasks started and two finished leave one; the two completions 50 ms apart read as 2 ×
    // 1000 / 50 = 40 per second.
    EXPECT_EQ(client.getTaskNum(), 1);
    EXPECT_EQ(client.getInferTimes(), 2u);
    EXPECT_FLOAT_EQ(client.getFps(), 40.0f);

    client.increaseWaitNum();
    client.increaseWaitNum();
    client.decreaseWaitNum();
    EXPECT_EQ(client.getWaitNum(), 1);
}

TEST(VexaClientTest, TaskLimitFromTheConfiguration)
{
    struct Case {
        const char* setting; // null: key absent
        int tasksAllowed;    // -1: no limit in sight
    };
    // An absent key, 0 and a negative value all leave the client unlimited; only a positive value
    // caps its tasks.
    const Case cases[] = {{nullptr, -1}, {"0", -1}, {"-3", -1}, {"2", 2}, {"1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "absent");
        TempDir dir;
        TestConfig config;
        if (c.setting != nullptr) {
            ASSERT_TRUE(config.appendConfigFile(
                dir.write("limit.config",
                          std::string(R"({"service_settings": {"client_max_task_number": )") +
                              c.setting + "}}"),
                true));
        }
        VexaClient client(1, "cam", 1, 0, -1, config);
        // Unlimited cases are probed with 1000 creations, far more than any cap in the table.
        const int probe = c.tasksAllowed < 0 ? 1000 : c.tasksAllowed;
        for (int i = 0; i < probe; ++i) {
            ASSERT_TRUE(client.canCreateTask()) << i;
            client.increaseTaskNum();
        }
        EXPECT_EQ(client.canCreateTask(), c.tasksAllowed < 0);
        // Under a cap, finishing one task frees a slot again.
        client.onTaskDone();
        EXPECT_TRUE(client.canCreateTask());
    }
}

TEST(VexaClientTest, DestroyingTheClientClosesItsConnection)
{
    TestConfig config;
    IPC::Poller poller;
    int deletions = 0;
    auto* conn = new IPC::test::FakeConnection(&poller, &deletions);
    const int number = conn->fd();

    auto client = std::make_unique<VexaClient>(4, "cam", 1, 0, number, config);
    // The close line is logged only at DEBUG level, so the mask is widened just around the
    // destruction and restored before the check.
    Log::setLevelMask(kDefaultLogMask | DEBUG);
    const std::string out = test::captureStdout([&] { client.reset(); });
    Log::setLevelMask(kDefaultLogMask);
    EXPECT_NE(out.find("socket " + std::to_string(number) + " closed"), std::string::npos) << out;

    // Closed on the poller's thread, at its next wait.
    EXPECT_EQ(deletions, 0);
    IPC::IpcEvent evt;
    poller.wait(&evt, 0);
    EXPECT_EQ(deletions, 1);
    // Once the poller has run, the descriptor number no longer resolves to a connection.
    EXPECT_EQ(IPC::findConnectionOfFd(number), nullptr);

    // Without a connection there is nothing to close, and nothing goes wrong.
    client = std::make_unique<VexaClient>(5, "cam", 1, 0, -1, config);
    client.reset();
}

TEST(VexaClientTest, GroupTags)
{
    TestConfig config;
    VexaClient client(3, "cam", 1, 0, -1, config);
    client.addGroupTag("g1");
    client.addGroupTag("g2");
    // Adding g1 twice and removing a tag that was never added leave the set holding g1 alone.
    client.addGroupTag("g1");
    client.removeGroupTag("g2");
    client.removeGroupTag("absent");
    EXPECT_EQ(client.getGroupTags(), (std::set<std::string>{"g1"}));
}

} // namespace
} // namespace vexa
