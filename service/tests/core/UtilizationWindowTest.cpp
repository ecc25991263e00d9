#include "service/src/core/UtilizationWindow.h"

#include "service/tests/support/FakeClock.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using test::FakeClock;
using test::captureStdout;

class UtilizationWindowTest : public ::testing::Test {
protected:
    // Busy from..to in ms of the fake clock.
    void busy(int64_t fromMs, int64_t toMs)
    {
        m_clock.setSteadyMs(fromMs);
        m_window.start();
        m_clock.setSteadyMs(toMs);
        m_window.stop();
    }

    float at(int64_t nowMs)
    {
        m_clock.setSteadyMs(nowMs);
        return m_window.getUtilization();
    }

    FakeClock m_clock;
    UtilizationWindow m_window{"Fake0", 1000, m_clock};
};

TEST_F(UtilizationWindowTest, EmptyWindowIsIdle)
{
    EXPECT_FLOAT_EQ(at(5000), 0.0f);
}

TEST_F(UtilizationWindowTest, ClosedIntervalsInsideTheWindowAddUp)
{
    busy(100, 300);
    busy(500, 550);
    EXPECT_FLOAT_EQ(at(1000), 0.25f);
    EXPECT_EQ(m_window.getLabel(), "Fake0");
}

// The part of an interval that slid out of the window is taken off once: a second
// evaluation at the same moment, or a later one, sees the true busy share.
TEST_F(UtilizationWindowTest, IntervalCutByTheWindowIsTrimmedOnce)
{
    busy(0, 200);
    busy(400, 500);
    EXPECT_FLOAT_EQ(at(1100), 0.2f); // 100 of the first + 100 of the second
    EXPECT_FLOAT_EQ(at(1100), 0.2f);
    EXPECT_FLOAT_EQ(at(1150), 0.15f);
    EXPECT_FLOAT_EQ(at(1200), 0.1f);
    EXPECT_EQ(m_window.getIntervalCount(), 1u);
    EXPECT_FLOAT_EQ(at(1450), 0.05f);
    EXPECT_FLOAT_EQ(at(1600), 0.0f);
    EXPECT_EQ(m_window.getIntervalCount(), 0u);
}

TEST_F(UtilizationWindowTest, OpenIntervalCountsUntilNowAndOnlyInsideTheWindow)
{
    m_clock.setSteadyMs(700);
    m_window.start();
    EXPECT_FLOAT_EQ(at(1000), 0.3f);
    EXPECT_FLOAT_EQ(at(2500), 1.0f); // open since before the cut: the whole window
    m_clock.setSteadyMs(2600);
    m_window.stop();
    EXPECT_FLOAT_EQ(at(3000), 0.6f); // 1500..2600 seen from 2000..3000
}

TEST_F(UtilizationWindowTest, StartForgetsIntervalsThatLeftTheWindow)
{
    busy(0, 100);
    busy(200, 300);
    busy(1150, 1200); // at 1150 the cut is 150: the first interval ended before it
    EXPECT_EQ(m_window.getIntervalCount(), 2u);
    EXPECT_FLOAT_EQ(at(1250), 0.1f); // 250..300 and 1150..1200
}

TEST_F(UtilizationWindowTest, ClearDropsEverything)
{
    busy(0, 500);
    m_window.start();
    m_window.clear();
    EXPECT_EQ(m_window.getIntervalCount(), 0u);
    EXPECT_FLOAT_EQ(at(600), 0.0f);
}

TEST_F(UtilizationWindowTest, MisusedStartAndStopAreNotedOnStandardOutput)
{
    const std::string stopFirst = captureStdout([&] { m_window.stop(); });
    EXPECT_EQ(stopFirst, "invoke start() first please\n");

    m_clock.setSteadyMs(100);
    m_window.start();
    m_clock.setSteadyMs(400);
    const std::string startTwice = captureStdout([&] { m_window.start(); });
    EXPECT_EQ(startTwice, "invoked start() successively\n");
    // The open interval now starts at the second start.
    EXPECT_FLOAT_EQ(at(500), 0.1f);
    EXPECT_EQ(m_window.getIntervalCount(), 1u);
}

} // namespace
} // namespace vexa
