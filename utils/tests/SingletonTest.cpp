/*
 * Checks that Singleton<T>::getInstance builds its instance once, even when several threads ask
 * for it first at the same time. It also checks that a constructor that throws leaves no instance
 * behind, so the next call builds again. Each test class counts its constructions in a global.
 */
#include "utils/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexa {
namespace {

std::atomic<int> g_slowBuilds{0};

class Slow : public Singleton<Slow> {
public:
    Slow()
    {
        ++g_slowBuilds;
        // The pause keeps the first build running while the other seven threads arrive, so a
        // second build would show up in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

TEST(SingletonTest, ConcurrentFirstUseBuildsOnce)
{
    std::vector<std::thread> threads;
    std::vector<Slow*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &Slow::getInstance(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_slowBuilds.load(), 1);
    for (Slow* p : seen)
        EXPECT_EQ(p, seen[0]);
}

int g_flakyAttempts = 0;

class Flaky : public Singleton<Flaky> {
public:
    Flaky()
    {
        if (++g_flakyAttempts == 1)
            throw std::runtime_error("first build fails");
    }
};

TEST(SingletonTest, ThrowingConstructorIsRetried)
{
    EXPECT_THROW(Flaky::getInstance(), std::runtime_error);
    Flaky& a = Flaky::getInstance();
    EXPECT_EQ(&a, &Flaky::getInstance());
    // Two attempts means the failed build plus the one that succeeded; the third call reused the
    // instance.
    EXPECT_EQ(g_flakyAttempts, 2);
}

} // namespace
} // namespace vexa
