#include "utils/ErrorReport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

TEST(ErrorReportTest, ThrowingReportCarriesMessage)
{
    ::testing::internal::CaptureStderr();
    try {
        errorWithException("read() invalid argument m_oshd=7", "/x/Conn.cpp", 42, 0, false);
        FAIL() << "did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "read() invalid argument m_oshd=7");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The first report of the process may add the chaining warning line first.
    EXPECT_NE(err.find("error at /x/Conn.cpp:42\n\tread() invalid argument m_oshd=7\n"),
              std::string::npos)
        << err;
}

TEST(ErrorReportTest, SystemCodeAddsThirdLine)
{
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(errorWithException("m", "f.cpp", 1, ENOENT, false), std::runtime_error);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error at f.cpp:1\n\tm\n\t(2) No such file or directory\n"),
              std::string::npos)
        << err;
}

// Standard error as a packet socket keeps every write(2) a record of its own: a report
// must reach it whole, or another thread's log line (the daemon sends both streams to
// one file) can land between its pieces.
TEST(ErrorReportTest, EachReportIsOneWrite)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pair[1], STDERR_FILENO);
    EXPECT_THROW(errorWithException("write send() failed.", "f.cpp", 7, EPIPE, false), std::runtime_error);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pair[1]);

    std::vector<std::string> records;
    char buf[4096];
    for (ssize_t n; (n = ::recv(pair[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        records.emplace_back(buf, static_cast<size_t>(n));
    ::close(pair[0]);
    // The first report of the process may bring the chaining warning as a record before it.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "error at f.cpp:7\n\twrite send() failed.\n\t(32) Broken pipe\n");
    for (const std::string& r : records)
        EXPECT_EQ(r.back(), '\n') << r;
}

TEST(ErrorReportTest, AssertionMessageForms)
{
    int* pevt = nullptr;
    errno = 0;
    ::testing::internal::CaptureStderr();
    try {
        CR_ASSERT_THROW(pevt);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CR_ASSERT(pevt) failed. ");
    }
    try {
        CR_ASSERT_THROW(1 + 1 == 3, "len=", 5, " fd=", 3);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CR_ASSERT(1 + 1 == 3) failed. len=5 fd=3");
    }
    ::testing::internal::GetCapturedStderr();
    CR_ASSERT(pevt == nullptr, "never reported");
}

TEST(ErrorReportDeathTest, FatalAssertionAborts)
{
    EXPECT_DEATH(
        {
            int value = 1;
            CR_ASSERT(value == 2, "value=", value);
        },
        "error at .*ErrorReportTest.cpp:[0-9]+\n\tCR_ASSERT\\(value == 2\\) failed. value=1");
}

void previousHandler()
{
    std::fputs("previous handler ran\n", stderr);
    std::_Exit(3);
}

TEST(ErrorReportDeathTest, UncaughtReportChainsToPreviousHandler)
{
    EXPECT_EXIT(
        {
            std::set_terminate(previousHandler);
            try {
                errorWithException("first", "f.cpp", 1, 0, false);
            } catch (const std::runtime_error&) {
            }
            // Nothing catches this one: it must reach the earlier handler.
            []() noexcept { errorWithException("second", "f.cpp", 2, 0, false); }();
        },
        ::testing::ExitedWithCode(3),
        "WARNNING: errorWithException\\(\\) replacing existing terminate_handler!!!\n"
        "error at f.cpp:1\n\tfirst\nerror at f.cpp:2\n\tsecond\nprevious handler ran");
}

} // namespace
} // namespace vexa
