/*
 * Tests ServiceDaemonHelper's named lock files in the runtime directory. One group of tests covers
 * which instance holds the alive mutex, the timed pulse on the failed mutex, and start-exit lock
 * and unlock. Another checks the mode and group the four lock files are created with. Each test
 * makes a fresh FrontWorld and FrontConfig. test::freeElsewhere checks from outside the helper
 * whether a mutex can be taken.
 */
#include "service/src/daemon/ServiceDaemonHelper.h"
#include "service/tests/support/FrontTestSupport.h"
#include "utils/FileHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <grp.h>
#include <sys/stat.h>
#include <thread>

namespace vexa {
namespace {

using test::FrontConfig;
using test::FrontWorld;

TEST(ServiceDaemonHelperTest, SecondDaemonFindsAliveHeld)
{
    FrontWorld world;
    FrontConfig config;
    std::unique_ptr<ServiceDaemonHelper> first;
    // Named mutexes belong to threads: the first daemon is another thread here.
    std::thread([&] { first = std::make_unique<ServiceDaemonHelper>(config); }).join();
    EXPECT_TRUE(first->holdsAlive());
    ServiceDaemonHelper second(config);
    EXPECT_FALSE(second.holdsAlive());
}

TEST(ServiceDaemonHelperTest, FailedPulseIsSeenHeldThenFree)
{
    FrontWorld world;
    FrontConfig config;
    ServiceDaemonHelper::Timing timing;
    // Shortens the pulse to 200 ms held, with 50 ms after it, so the test finishes quickly.
    timing.failedHold = std::chrono::milliseconds(200);
    timing.afterFailed = std::chrono::milliseconds(50);
    ServiceDaemonHelper helper(config, timing);

    std::atomic<bool> done{false};
    bool sawHeld = false;
    // Polls every 5 ms: it takes the failed mutex and releases it at once when free; any attempt
    // that fails means signalFailed was holding it.
    std::thread watcher([&] {
        GlobalMutex failed(ServiceDaemonHelper::kFailedMutexName);
        while (!done) {
            if (failed.tryLock())
                failed.unlock();
            else
                sawHeld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // done is set only after signalFailed returns, and the freeElsewhere check below needs the
    // mutex released by then.
    EXPECT_TRUE(helper.signalFailed());
    done = true;
    watcher.join();
    EXPECT_TRUE(sawHeld);
    EXPECT_TRUE(test::freeElsewhere(ServiceDaemonHelper::kFailedMutexName));
}

TEST(ServiceDaemonHelperTest, StartExitIsHeldBetweenLockAndUnlock)
{
    FrontWorld world;
    FrontConfig config;
    ServiceDaemonHelper helper(config);
    ASSERT_TRUE(helper.lockStartExit());
    EXPECT_FALSE(test::freeElsewhere(ServiceDaemonHelper::kStartExitMutexName));
    helper.unlockStartExit();
    EXPECT_TRUE(test::freeElsewhere(ServiceDaemonHelper::kStartExitMutexName));
}

TEST(ServiceDaemonHelperTest, AccessAttributeReachesAllFourLockFiles)
{
    struct Case {
        const char* userGroup; // null: key absent
        const char* expectedGroup;
    };
    // An empty user_group and an absent key both give the fallback group "users" set below;
    // "daemon" gives that group.
    for (const Case& c : {Case{"", "users"}, Case{nullptr, "users"}, Case{"daemon", "daemon"}}) {
        SCOPED_TRACE(c.userGroup != nullptr ? c.userGroup : "(absent)");
        FrontWorld world;
        const std::string json = c.userGroup != nullptr
                                     ? std::string("{\"security_settings\": {\"user_group\": \"") +
                                           c.userGroup + "\"}}"
                                     : std::string("{\"service_settings\": {}}");
        FrontConfig config(world.writeServiceConfig(json));
        // Sets the fallback group users and mode 0660 before the helper creates its files.
        FileAttribute::instance().set("", "users", 0660);
        // A umask of 077 would strip the group bits, so mode 0660 on the files shows the helper
        // sets the mode itself. The old umask is restored right after construction.
        const mode_t old = ::umask(077);
        ServiceDaemonHelper helper(config);
        ::umask(old);
        const group* g = ::getgrnam(c.expectedGroup);
        ASSERT_NE(g, nullptr);
        for (const char* name : {"vexa_service_alive.mutex", "vexa_service_ready.mutex",
                                 "vexa_service_failed.mutex", "vexa_start_exit.mutex"}) {
            struct stat st;
            ASSERT_EQ(::stat((world.runtimeDir() + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
            // Only root can give a file any group, so the group is checked only when running as
            // root.
            if (::geteuid() == 0) {
                EXPECT_EQ(st.st_gid, g->gr_gid) << name;
            }
        }
    }
}

} // namespace
} // namespace vexa
