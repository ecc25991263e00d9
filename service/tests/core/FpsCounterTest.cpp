/*
 * Tests FpsCounter's label and its sliding-window rate: events are stamped from a fake clock on
 * update, those at least a window old are dropped on update and on query, and the rate is the
 * event count per second over the age of the oldest survivor.
 */
#include "service/src/core/FpsCounter.h"

#include "service/tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace vexa {
namespace {

using test::FakeClock;

TEST(FpsCounterTest, LabelFillsEmptyParts)
{
    struct Case {
        const char* category;
        const char* object;
        const char* name;
        const char* label;
    };
    // An empty category or object becomes CategoryUnknown or ObjectUnknown, and an empty name
    // becomes Fps.
    const Case cases[] = {
        {"", "", "FpsIn", "CategoryUnknown::ObjectUnknown::FpsIn"},
        {"VexaGraph", "net", "", "VexaGraph::net::Fps"},
        {"Client", "cam0", "Fps", "Client::cam0::Fps"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FpsCounter(c.category, c.object, c.name).getLabel(), c.label);
}

class FpsCounterWindowTest : public ::testing::Test {
protected:
    FpsCounterWindowTest() { m_counter.setWindow(1000); }

    void eventsAt(std::initializer_list<int64_t> ms)
    {
        for (int64_t t : ms) {
            m_clock.setSteadyMs(t);
            m_counter.update();
        }
    }
    float fpsAt(int64_t ms)
    {
        m_clock.setSteadyMs(ms);
        return m_counter.getFps();
    }

    FakeClock m_clock;
    // Declared after m_clock so the clock exists before the counter is built on it.
    FpsCounter m_counter{"Test", "obj", "Fps", m_clock};
};

TEST_F(FpsCounterWindowTest, RateIsCountOverAgeOfOldest)
{
    eventsAt({0, 100, 200, 300});
    // Four events, the oldest 400 ms old: 4 * 1000 / 400 = 10.
    EXPECT_FLOAT_EQ(fpsAt(400), 10.0f);
}

TEST_F(FpsCounterWindowTest, FewerThanTwoEventsGiveZero)
{
    EXPECT_EQ(fpsAt(0), 0.0f);
    eventsAt({10});
    EXPECT_EQ(fpsAt(20), 0.0f);
}

TEST_F(FpsCounterWindowTest, QueryDropsEventsThatLeftTheWindow)
{
    eventsAt({0, 500});
    // At 1200 the event at 0 is 1200 ms old: dropped, one event left.
    EXPECT_EQ(fpsAt(1200), 0.0f);
    eventsAt({1300});
    // Events at 500 and 1300 remain; the oldest is 800 ms old.
    EXPECT_FLOAT_EQ(fpsAt(1300), 2.0f * 1000.0f / 800.0f);
}

TEST_F(FpsCounterWindowTest, WindowEdgeIsExclusive)
{
    eventsAt({0, 10});
    // 999.999 ms old still counts (integer milliseconds 999 < 1000) ...
    m_clock.setSteadyNs(999999999);
    EXPECT_FLOAT_EQ(m_counter.getFps(), 2.0f * 1000.0f / 999.0f);
    // ... exactly 1000 ms old does not.
    EXPECT_EQ(fpsAt(1000), 0.0f);
}

TEST_F(FpsCounterWindowTest, UpdateDropsExpiredEventsToo)
{
    eventsAt({0, 1, 2, 1500});
    // Only 1500 survives the update at 2100 (age 600 < 1000): 2 events over 600 ms.
    eventsAt({2100});
    EXPECT_FLOAT_EQ(fpsAt(2100), 2.0f * 1000.0f / 600.0f);
}

TEST_F(FpsCounterWindowTest, EventsWithinOneMillisecondGiveAFiniteRate)
{
    m_clock.setSteadyNs(5000000);
    m_counter.update();
    m_counter.update();
    m_clock.setSteadyNs(5000400);
    m_counter.update();
    const float fps = m_counter.getFps();
    // The oldest event is only 0.4 ms old, yet the rate is 3 * 1000 / 1, as if the age were one
    // millisecond.
    EXPECT_FLOAT_EQ(fps, 3000.0f);
}

TEST_F(FpsCounterWindowTest, ZeroWindowKeepsNothing)
{
    m_counter.setWindow(0);
    eventsAt({0, 0, 0});
    // Every event is 0 ms old, which is not under a window of 0, so none is kept.
    EXPECT_EQ(fpsAt(0), 0.0f);
}

} // namespace
} // namespace vexa
