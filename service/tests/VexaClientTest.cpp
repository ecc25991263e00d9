/*
 * Tests VexaClient's accessors: the version fields keep only their low sixteen bits, the alive
 * flag toggles, finished tasks lower the task count and feed a rate read from an injected clock,
 * and group tags behave as a set.
 */
#include "service/src/VexaClient.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using test::FakeClock;

TEST(VexaClientTest, KeepsLowSixteenBitsOfTheVersions)
{
    // 65537 is 0x10001 and 0x20003 keeps 0x0003, so the expected versions are 1 and 3.
    VexaClient client(1, "cam", 65537, 0x20003, -1);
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
    VexaClient client(2, "cam", 1, 0, -1, clock);
    for (int i = 0; i < 3; ++i)
        client.increaseTaskNum();
    clock.setSteadyMs(0);
    client.onTaskDone();
    clock.setSteadyMs(50);
    client.onTaskDone();
    // Three tasks minus two done leaves 1; the two completions 50 ms apart give 2 * 1000 / 50 =
    // 40.
    EXPECT_EQ(client.getTaskNum(), 1);
    EXPECT_EQ(client.getInferTimes(), 2u);
    EXPECT_FLOAT_EQ(client.getFps(), 40.0f);

    client.increaseWaitNum();
    client.increaseWaitNum();
    client.decreaseWaitNum();
    EXPECT_EQ(client.getWaitNum(), 1);
}

TEST(VexaClientTest, GroupTags)
{
    VexaClient client(3, "cam", 1, 0, -1);
    client.addGroupTag("g1");
    client.addGroupTag("g2");
    client.addGroupTag("g1");
    client.removeGroupTag("g2");
    client.removeGroupTag("absent");
    EXPECT_EQ(client.getGroupTags(), (std::set<std::string>{"g1"}));
}

} // namespace
} // namespace vexa
