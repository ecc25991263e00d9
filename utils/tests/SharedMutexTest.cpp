#include "utils/SharedMutex.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace vexa {
namespace {

TEST(SharedMutexTest, ReadersShareItAndAWaitingWriterHoldsNewReadersBack)
{
    SharedMutex mutex;
    std::shared_lock<SharedMutex> first(mutex);
    // A second reader gets in beside the first.
    std::thread([&] {
        ASSERT_TRUE(mutex.try_lock_shared());
        mutex.unlock_shared();
    }).join();

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        std::lock_guard<SharedMutex> lock(mutex);
        wrote = true;
    });
    // Once the writer waits, a reader that comes later stays out, however the first
    // one lingers: readers that keep overlapping cannot keep a change out for good.
    EXPECT_TRUE(test::waitUntil([&] {
        bool in = false;
        std::thread([&] {
            in = mutex.try_lock_shared();
            if (in)
                mutex.unlock_shared();
        }).join();
        return !in;
    }));
    EXPECT_FALSE(wrote);
    first.unlock();
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

} // namespace
} // namespace vexa
