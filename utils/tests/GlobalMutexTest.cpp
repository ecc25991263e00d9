/*
 * Tests a named mutex shared across processes and threads, whose lock file is placed in the
 * runtime folder from VEXA_RUNTIME_DIR, keeping only the base name of the name given. Another
 * process is simulated by a stub program that either holds the lock until killed or tries it once
 * and exits 0 or 1. The checks cover ownership per thread with recursive counting, release on
 * process death, failures for unusable names, and applying file attributes.
 */
#include "utils/GlobalMutex.h"

#include "utils/FileHelper.h"
#include "utils/tests/TestSupport.h"
#include "utils/tests/stubs/ProcessStub.h"

#include <gtest/gtest.h>

#include <future>
#include <grp.h>
#include <sys/stat.h>

namespace vexa {
namespace {

using test::stubPath;

class GlobalMutexTest : public ::testing::Test {
protected:
    // m_env reads m_dir.path(), so m_dir must stay declared before m_env; that gives each test its
    // own runtime folder and lock file.
    GlobalMutexTest() : m_env("VEXA_RUNTIME_DIR", m_dir.path()) {}

    // Exit code of a second process's tryLock: 0 got it, 1 refused.
    int otherProcessTryLock() { return test::waitExit(test::spawnProgram({stubPath(), "try", kName})); }

    // The directory part is dropped: the file actually used is the runtime folder plus
    // "vexa_test_lock.mutex".
    static constexpr const char* kName = "/var/tmp/vexa_test_lock.mutex";
    test::TempDir m_dir;
    test::ScopedEnv m_env;
};

TEST_F(GlobalMutexTest, AnotherProcessHoldsItUntilItDies)
{
    const std::string ready = m_dir.file("ready");
    const pid_t holder = test::spawnProgram({stubPath(), "hold", kName, ready});
    ASSERT_GT(holder, 0);
    // Waiting for the ready file ensures the holder has the lock before the checks below run.
    ASSERT_TRUE(test::waitUntil([&] { return fileExists(ready); }));
    EXPECT_TRUE(fileExists(m_dir.file("vexa_test_lock.mutex")));

    GlobalMutex mutex(kName);
    EXPECT_EQ(mutex.path(), m_dir.file("vexa_test_lock.mutex"));
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_EQ(otherProcessTryLock(), 1);

    // Capturing stdout lets the test show that a wait ending in success prints no error line.
    testing::internal::CaptureStdout();
    auto locked = std::async(std::launch::async, [&] { return mutex.lock(); });
    // After 50 ms the waiter is still blocked, because the holder process is alive.
    EXPECT_EQ(locked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ::kill(holder, SIGKILL);
    // waitExit reports a process killed by a signal as minus the signal number.
    EXPECT_EQ(test::waitExit(holder), -SIGKILL);
    // A dead holder frees the mutex: the waiter gets it, with no error.
    EXPECT_TRUE(locked.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // lock() ran on the async thread, which owns it now; this thread does not.
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_EQ(otherProcessTryLock(), 1);
}

TEST_F(GlobalMutexTest, OwnerThreadRecursesAndOtherThreadsWait)
{
    GlobalMutex a(kName);
    // Both objects reach one lock, so a.lock, b.tryLock and a.lock leave three acquisitions on
    // this thread.
    GlobalMutex b(kName); // same name, same mutex
    ASSERT_TRUE(a.lock());
    ASSERT_TRUE(b.tryLock());
    ASSERT_TRUE(a.lock());

    auto otherThreadTry = [](GlobalMutex& m) {
        return std::async(std::launch::async, [&m] {
                   const bool got = m.tryLock();
                   // An unlock from a thread that does not own the lock changes nothing.
                   m.unlock(); // not the owner unless it got it
                   return got;
               })
            .get();
    };
    EXPECT_FALSE(otherThreadTry(a));
    EXPECT_FALSE(otherThreadTry(b));
    EXPECT_EQ(otherProcessTryLock(), 1);

    auto waiter = std::async(std::launch::async, [&b] {
        const bool got = b.lock();
        b.unlock();
        return got;
    });
    a.unlock();
    b.unlock();
    // Two of the three acquisitions were released, so one remains and other threads are still
    // refused.
    EXPECT_FALSE(otherThreadTry(a)); // one acquisition still open
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    a.unlock();
    // The third unlock frees the lock; the waiter takes it and releases it at once.
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(otherProcessTryLock(), 0);
    // The count does not go below zero: another thread can still lock and unlock afterwards.
    a.unlock(); // one unlock too many changes nothing
    EXPECT_TRUE(otherThreadTry(b));
}

TEST_F(GlobalMutexTest, DestroyingAHolderKeepsItHeld)
{
    {
        // The object is destroyed while locked; the acquisition belongs to the thread, not the
        // object.
        GlobalMutex mutex(kName);
        ASSERT_TRUE(mutex.tryLock());
    }
    EXPECT_EQ(otherProcessTryLock(), 1);
    GlobalMutex again(kName);
    EXPECT_TRUE(again.tryLock()); // still this thread's
    again.unlock();
    // Re-entering added a second acquisition, so two unlocks are needed before another process can
    // take it.
    again.unlock();
    EXPECT_EQ(otherProcessTryLock(), 0);
}

TEST_F(GlobalMutexTest, AHoldersChildrenDoNotKeepItAlive)
{
    const std::string ready = m_dir.file("ready");
    const std::string pidFile = m_dir.file("child.pid");
    // With a pid file argument the stub also starts a child and writes its pid there.
    const pid_t holder = test::spawnProgram({stubPath(), "hold", kName, ready, pidFile});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(test::waitUntil([&] { return fileExists(ready); }));
    const pid_t child = static_cast<pid_t>(std::stol(test::readText(pidFile)));
    ::kill(holder, SIGKILL);
    test::waitExit(holder);
    EXPECT_EQ(::kill(child, 0), 0); // still running
    // The holder's surviving child does not keep the lock: it is free once the holder dies.
    EXPECT_EQ(otherProcessTryLock(), 0);
    ::kill(child, SIGKILL);
}

TEST_F(GlobalMutexTest, UnusableNamesFailWithErrorLines)
{
    const std::string target = m_dir.file("target");
    ASSERT_EQ(::symlink(target.c_str(), m_dir.file("planted.mutex").c_str()), 0);
    ASSERT_EQ(::mkdir(m_dir.file("dir.mutex").c_str(), 0700), 0);
    // Each error names the lock file actually used, under the runtime folder.
    struct Case {
        std::string name;
        bool createError;
        std::string path;
    };
    const Case cases[] = {
        {"", false, ""},
        {"/var/tmp/planted.mutex", true, m_dir.file("planted.mutex")}, // a symlink is never followed
        {"/var/tmp/dir.mutex", true, m_dir.file("dir.mutex")},
        {"/var/tmp/", true, m_dir.path() + "/."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        GlobalMutex mutex(c.name);
        EXPECT_FALSE(mutex.tryLock());
        EXPECT_FALSE(mutex.lock());
        // unlock on a mutex that never opened its file is still called, to show it returns without
        // harm.
        mutex.unlock();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(mutex.path(), c.path);
        // An empty name gives an empty path and only a lock error; the other cases report a create
        // error as well.
        EXPECT_EQ(out.find("Error: Create GlobalMutex " + c.path + " failed. errno = ") != std::string::npos,
                  c.createError)
            << out;
        EXPECT_NE(out.find("Error: Lock GlobalMutex(" + c.path + ") failed, errno = "), std::string::npos) << out;
    }
    // The planted symlink was never followed, so its target was not created.
    EXPECT_FALSE(fileExists(target));
}

TEST_F(GlobalMutexTest, AccessAttributeIsAppliedToTheLockFile)
{
    struct group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    // FileAttribute is a process-wide singleton; here it asks for group "users" and mode 0640.
    FileAttribute::instance().set("", "users", 0640);
    GlobalMutex mutex(kName);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mutex.applyAccessAttribute());
    testing::internal::GetCapturedStdout();
    struct stat st;
    ASSERT_EQ(::stat(mutex.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The group is only checked when running as root.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_gid, users->gr_gid);
    }
    // The singleton is set back to 0660 so later tests in this process are not affected.
    FileAttribute::instance().set("", "users", 0660);
}

} // namespace
} // namespace vexa
