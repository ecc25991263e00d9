/*
 * Tests ComponentLink, which forwards a call to an attached target or runs the fallback when none
 * is attached, and whose detach blocks until a call already inside the target returns.
 */
#include "service/src/core/ComponentLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vexa {
namespace {

struct Target {
    std::atomic<int> calls{0};
};

int callThrough(ComponentLink<Target>& link)
{
    // The fallback's -1 marks a call that did not reach the target; otherwise the result is the
    // new call count.
    return link.call([](Target& t) { return ++t.calls; }, [] { return -1; });
}

TEST(ComponentLinkTest, CallsReachTheTargetOnlyWhileAttached)
{
    ComponentLink<Target> link;
    Target target;
    EXPECT_EQ(callThrough(link), -1);
    link.attach(&target);
    EXPECT_EQ(callThrough(link), 1);
    link.detach();
    EXPECT_EQ(callThrough(link), -1);
    EXPECT_EQ(target.calls, 1);
}

TEST(ComponentLinkTest, DetachWaitsForTheCallInFlight)
{
    ComponentLink<Target> link;
    Target target;
    link.attach(&target);
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        link.call(
            [&](Target&) {
                entered.set_value();
                release.get_future().wait();
                returned = true;
                return 0;
            },
            [] { return -1; });
    });
    // Waiting until the call has entered the target makes sure detach starts while the call is
    // still running.
    entered.get_future().wait();
    auto detached = std::async(std::launch::async, [&] {
        link.detach();
        // Read after detach returns, so true shows detach did not return before the call finished.
        return returned.load();
    });
    // The detach cannot finish while the call runs; once released it does.
    EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(detached.get());
    caller.join();
    EXPECT_EQ(callThrough(link), -1);
}

} // namespace
} // namespace vexa
