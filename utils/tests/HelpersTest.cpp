/*
 * Tests small helpers: padding and abbreviating strings, formatting durations and timestamps,
 * reading thread and process identity, and writing the numbered thread list thread.info into the
 * runtime folder. The thread-list tests point VEXA_RUNTIME_DIR at a temporary folder and check the
 * file's contents, and that links and FIFOs placed at that name are not written through.
 */
#include "utils/Helpers.h"

#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sys/stat.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vexa {
namespace {

TEST(HelpersTest, PaddingAndAbbreviation)
{
    EXPECT_EQ(padRight("abc", 5), "abc  ");
    EXPECT_EQ(padLeft("abc", 5), "  abc");
    EXPECT_EQ(padRight("abcdef", 5), "abcdef");
    EXPECT_EQ(padLeft(std::string("abcde"), 5), "abcde");
    // A null C string gives an empty result, not a string of spaces.
    EXPECT_EQ(padRight(static_cast<const char*>(nullptr), 4), "");
    EXPECT_EQ(padLeft(static_cast<const char*>(nullptr), 4), "");

    const std::string twenty = "abcdefghijklmnopqrst";
    // With width 10 the result keeps (10 - 3) / 2 = 3 characters on each side around "..." to make
    // 9; width 11 keeps 4 on each side to make 11.
    EXPECT_EQ(abbreviate(twenty, 10), "abc...rst");
    EXPECT_EQ(abbreviate(twenty, 11), "abcd...qrst");
    // At width 7 the text is cut to its first 7 characters without an ellipsis.
    EXPECT_EQ(abbreviate(twenty, 7), "abcdefg");
    EXPECT_EQ(abbreviate("abcdefghij", 10), "abcdefghij");
    EXPECT_EQ(abbreviate(twenty, 0), "");
}

TEST(HelpersTest, DurationsKeepTwoDigitsAndUncappedHours)
{
    EXPECT_EQ(formatDuration(0), "00:00:00");
    EXPECT_EQ(formatDuration(59), "00:00:59");
    EXPECT_EQ(formatDuration(3661), "01:01:01");
    // 100000 s is 27 h (97200 s), then 2800 s is 46 min and 40 s; hours are not wrapped at 24.
    EXPECT_EQ(formatDuration(100000), "27:46:40");
    // Hours widen past two digits: 360000 s gives 100.
    EXPECT_EQ(formatDuration(360000), "100:00:00");
}

TEST(HelpersTest, TimeTexts)
{
    // Local-time formatting depends on TZ, so UTC makes the expected texts fixed.
    setenv("TZ", "UTC", 1);
    tzset();
    // Ticks are 100 ns units since 1970: 365 days plus 1 h 2 min 3 s lands on 1971-01-01 01:02:03,
    // and 5 × 10000 ticks add 5 ms.
    const int64_t ticks = (86400LL * 365 + 3600 + 2 * 60 + 3) * 10000000LL + 5 * 10000;
    EXPECT_EQ(formatTime(ticks, "%T"), "01:02:03");
    EXPECT_EQ(formatTime(ticks, "%Y%m%d %T"), "19710101 01:02:03");
    EXPECT_EQ(formatTimestampMs(ticks), "01:02:03.005");
}

TEST(HelpersTest, ThreadIdentity)
{
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(getThreadId(), static_cast<uint32_t>(getpid())); // main thread
    EXPECT_EQ(getProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(getHostName().empty());
    EXPECT_NE(readTimeStampCounter(), 0u);

    // Linux keeps at most 15 characters of a thread name, so only the first 15 are expected back.
    setThreadName("AVeryLongThreadNameOverFifteen");
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "AVeryLongThread");
}

TEST(HelpersTest, ThreadListIsNumberedAndStartsFreshInTheRuntimeDirectory)
{
    test::TempDir dir;
    test::ScopedEnv runtime("VEXA_RUNTIME_DIR", dir.path());
    const std::string file = dir.path() + "/thread.info";
    {
        std::ofstream stale(file);
        stale << "left by an earlier process\n";
    }
    // 101 records: the index is two digits for 0 to 99 and three for 100.
    for (int i = 0; i < 101; ++i)
        recordThreadName(i == 0 ? "CltMgrT0" : "W" + std::to_string(i));
    std::ifstream in(file);
    std::string first, line;
    std::getline(in, first);
    int count = 1;
    std::string eleventh, last;
    while (std::getline(in, line)) {
        ++count;
        if (count == 11)
            eleventh = line;
        last = line;
    }
    const std::string tid = std::to_string(getThreadId());
    // The stale line is gone: the file starts with record 00.
    EXPECT_EQ(first, "[00] threadId=" + tid + " threadName=CltMgrT0");
    EXPECT_EQ(eleventh, "[10] threadId=" + tid + " threadName=W10");
    EXPECT_EQ(last, "[100] threadId=" + tid + " threadName=W100");
    EXPECT_EQ(count, 101);
}

// Started as root in a folder others can write, the daemon must not follow a planted
// link or block on a planted FIFO named "thread.info".
TEST(HelpersTest, ThreadListIsWrittenOnlyToARegularFile)
{
    test::TempDir dir;
    test::ScopedEnv runtime("VEXA_RUNTIME_DIR", dir.path());
    const std::string file = dir.path() + "/thread.info";
    const std::string victim = dir.write("victim", "keep\n");
    // thread.info is a symlink to victim; the two records below must leave victim unchanged.
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    recordThreadName("ThroughLink");
    recordThreadName("ThroughLinkAgain");
    EXPECT_EQ(test::readText(victim), "keep\n");

    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    // The record into a FIFO runs on another thread, so a blocking open would hang that thread
    // rather than the test, and the wait below would time out.
    auto recorded = std::async(std::launch::async, [] { recordThreadName("IntoFifo"); });
    EXPECT_EQ(recorded.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    recorded.wait();

    ASSERT_EQ(unlink(file.c_str()), 0);
    // With the FIFO removed, a regular file is created again and receives the record.
    recordThreadName("Regular");
    EXPECT_NE(test::readText(file).find(" threadName=Regular\n"), std::string::npos);
}

} // namespace
} // namespace vexa
