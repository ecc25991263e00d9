#include "utils/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end; only reached when the semaphore is broken.
constexpr int kMustEndMs = 10000;
constexpr auto kMustEnd = std::chrono::milliseconds(kMustEndMs);
// Pause after which a waiter that should still be blocked is looked at.
constexpr auto kSettle = 50ms;

// A thread that waits on s, returned once it is really asleep in the wait (its
// state in /proc is 'S'), so a test can act on a blocked waiter without guessing
// how long the thread takes to get there.
std::future<void> blockedWaiter(Semaphore& s)
{
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto waiter = std::async(std::launch::async, [&s, tid] {
        *tid = static_cast<pid_t>(syscall(SYS_gettid));
        s.wait();
    });
    const auto deadline = std::chrono::steady_clock::now() + kMustEnd;
    while (std::chrono::steady_clock::now() < deadline) {
        if (*tid != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(tid->load()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
                return waiter;
        }
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "waiter never blocked";
    return waiter;
}

// Number of posts a semaphore holds, taken out and put back.
int heldPosts(Semaphore& s)
{
    int n = 0;
    while (s.timedWait(0))
        ++n;
    for (int i = 0; i < n; ++i)
        s.post();
    return n;
}

TEST(SemaphoreTest, NonPositiveTimeoutOnlyTriesOnce)
{
    for (int ms : {0, -1, -5000}) {
        Semaphore empty;
        EXPECT_FALSE(empty.timedWait(ms)) << ms;
        Semaphore one(1);
        EXPECT_TRUE(one.timedWait(ms)) << ms;
        EXPECT_FALSE(one.timedWait(ms)) << ms;
    }
}

TEST(SemaphoreTest, TimedWaitTimesOutWithoutPost)
{
    Semaphore s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.timedWait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms); // never gives up early
    EXPECT_EQ(heldPosts(s), 0);
}

TEST(SemaphoreTest, TimedWaitIsWokenByPost)
{
    Semaphore s;
    auto waiter = std::async(std::launch::async, [&] { return s.timedWait(kMustEndMs); });
    std::this_thread::sleep_for(kSettle);
    s.post();
    ASSERT_EQ(waiter.wait_for(kMustEnd * 2), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(heldPosts(s), 0);
}

TEST(SemaphoreTest, PostsMadeBeforeWaitingAreKept)
{
    Semaphore s;
    s.post();
    s.post();
    s.wait();
    EXPECT_TRUE(s.timedWait(0));
    EXPECT_FALSE(s.timedWait(0));
}

TEST(SemaphoreTest, NegativeCountCountsDown)
{
    Semaphore s;
    s.setCount(-2);
    auto waiter = std::async(std::launch::async, [&] { s.wait(); });
    s.post();
    s.post();
    EXPECT_EQ(waiter.wait_for(kSettle), std::future_status::timeout);
    s.post();
    ASSERT_EQ(waiter.wait_for(kMustEnd), std::future_status::ready);
    EXPECT_EQ(heldPosts(s), 0);

    s.setCount(-1);
    EXPECT_FALSE(s.timedWait(0));
    s.post();
    EXPECT_FALSE(s.timedWait(0));
    s.post();
    EXPECT_TRUE(s.timedWait(0));
}

TEST(SemaphoreTest, SetCountWakesNobodyButNextPostFindsIt)
{
    Semaphore s;
    auto waiter = blockedWaiter(s);
    s.setCount(1);
    EXPECT_EQ(waiter.wait_for(kSettle), std::future_status::timeout);
    s.post();
    ASSERT_EQ(waiter.wait_for(kMustEnd), std::future_status::ready);
    EXPECT_EQ(heldPosts(s), 1);
}

TEST(SemaphoreTest, SurplusFromSetCountReachesEveryWaiter)
{
    // One post wakes one waiter; the count it leaves must not strand the other.
    Semaphore s;
    auto first = blockedWaiter(s);
    auto second = blockedWaiter(s);
    s.setCount(1);
    s.post();
    const bool firstEnded = first.wait_for(kMustEnd) == std::future_status::ready;
    const bool secondEnded = second.wait_for(kMustEnd) == std::future_status::ready;
    const int left = heldPosts(s);
    if (!firstEnded || !secondEnded) { // free the stranded waiter so the test can end
        s.post();
        s.post();
    }
    EXPECT_TRUE(firstEnded);
    EXPECT_TRUE(secondEnded);
    EXPECT_EQ(left, 0);
}

TEST(SemaphoreTest, ConcurrentPostsAndWaitsBalance)
{
    Semaphore s;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                s.wait();
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                s.post();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(heldPosts(s), 0);
}

} // namespace
} // namespace vexa
