/*
 * Tests how the Log singleton builds each line and decides whether to print it, and how
 * formatMessage handles boost::format errors. A line carries a time of day with four fractional
 * digits, the thread id, the level name or letter, the source base name and line number, and an
 * optional tag in brackets. Colour escapes wrap only error, warning and fatal lines, and only
 * while colour is on. The fixture sets TZ and restores the mask and colour, because the
 * singleton's settings persist across tests.
 */
#include "utils/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vexa {
namespace {

// 13:05:07 UTC plus 421 hundred-microsecond units.
constexpr int64_t kTicks = (13LL * 3600 + 5 * 60 + 7) * 10000000LL + 421 * 1000;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        Log::setLevelMask(kDefaultLogMask);
        // As on a terminal; the test's own output is a pipe or a file.
        Log::getInstance().setColour(true);
    }
    void TearDown() override
    {
        Log::setLevelMask(kDefaultLogMask);
        Log::getInstance().setColour(false);
    }
};

TEST_F(LogTest, LinesAreByteExact)
{
    struct Case {
        int level;
        const char* name;
        const char* tag;
        std::string expected;
    };
    // ERROR and FATAL print their full name in red, WARN prints W in cyan; the other levels print
    // a letter without colour, and FORCED prints as I. A tag, even an empty one, adds brackets,
    // while nullptr adds none; the path is cut to its base name.
    const Case cases[] = {
        {ERROR, "ERROR", nullptr,
         "\x1b[1;31;40m[13:05:07.0421][10244]ERROR[Foo.cpp:214] msg\x1b[0m\n"},
        {WARN, "WARN", nullptr, "\x1b[1;36;40m[13:05:07.0421][10244]W[Foo.cpp:214] msg\x1b[0m\n"},
        {FATAL, "FATAL", nullptr,
         "\x1b[1;31;40m[13:05:07.0421][10244]FATAL[Foo.cpp:214] msg\x1b[0m\n"},
        {INFO, "INFO", nullptr, "[13:05:07.0421][10244]I[Foo.cpp:214] msg\n"},
        {FORCED, "INFO", nullptr, "[13:05:07.0421][10244]I[Foo.cpp:214] msg\n"},
        {PROC, "PROC", "DS.Squeeze2", "[13:05:07.0421][10244]P[Foo.cpp:214][DS.Squeeze2] msg\n"},
        {FREQ, "FREQ", "", "[13:05:07.0421][10244]F[Foo.cpp:214][] msg\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Log::getInstance().composeLine(c.level, c.name, "/src/dir/Foo.cpp", 214, c.tag,
                                                 "msg", kTicks, 10244),
                  c.expected)
            << c.name;
    }
}

TEST_F(LogTest, WithoutATerminalNoLineIsColoured)
{
    Log::getInstance().setColour(false);
    // Even with colour off these levels get no escapes, though the name passed is "ERROR" each
    // time.
    for (const int level : {ERROR, WARN, FATAL}) {
        EXPECT_EQ(Log::getInstance().composeLine(level, "ERROR", "Foo.cpp", 1, nullptr, "msg", kTicks, 1)
                      .find('\x1b'),
                  std::string::npos)
            << level;
    }
}

TEST_F(LogTest, TimestampFractionIsFourDigits)
{
    const int64_t whole = (13LL * 3600 + 5 * 60 + 7) * 10000000LL;
    // 42 × 1000 ticks are 4.2 ms, printed as 0042 in 100 µs units.
    EXPECT_EQ(logTimestamp(whole + 42 * 1000), "13:05:07.0042");
    EXPECT_EQ(logTimestamp(whole), "13:05:07.0000");
    // The 999 leftover ticks are dropped, so the fraction is truncated, not rounded up.
    EXPECT_EQ(logTimestamp(whole + 9999 * 1000 + 999), "13:05:07.9999");
}

TEST_F(LogTest, BaseNameFollowsPathDecomposition)
{
    EXPECT_EQ(baseName("a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(baseName("a\\b\\c.cpp"), "c.cpp");
    EXPECT_EQ(baseName("c.cpp"), "c.cpp");
    // A path ending in a separator yields ".".
    EXPECT_EQ(baseName("a/b/"), ".");
}

TEST_F(LogTest, MultiLineMessageKeepsOnePrefix)
{
    const std::string line = Log::getInstance().composeLine(INFO, "INFO", "f.cpp", 1, nullptr,
                                                            "one\ntwo", kTicks, 1);
    // Only the first line gets the prefix; the following line is printed as given.
    EXPECT_EQ(line, "[13:05:07.0421][1]I[f.cpp:1] one\ntwo\n");
}

// Sets the process-wide mask, then captures what one print of "x=%d" with 7 writes to stdout.
std::string printed(int mask, bool moduleEnabled, int level, const char* name)
{
    Log::setLevelMask(mask);
    ::testing::internal::CaptureStdout();
    Log::getInstance().print(moduleEnabled, level, name, __FILE__, __func__, 1, nullptr, "x=%d", 7);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(LogTest, MaskAndModuleSwitchDecideWhatPrints)
{
    struct Case {
        int mask;
        bool module;
        int level;
        const char* name;
        bool prints;
    };
    // Mask 0 silences every level, even FORCED and ERROR. With mask 204 and the module switch off
    // only FORCED prints; with it on INFO prints but PROC does not. PROC needs mask 205 and the
    // switch on. Mask 1 lets FORCED through.
    const Case cases[] = {
        {0, true, FORCED, "INFO", false},   {0, true, ERROR, "ERROR", false},
        {204, false, INFO, "INFO", false},  {204, false, WARN, "WARN", false},
        {204, false, ERROR, "ERROR", false}, {204, false, FORCED, "INFO", true},
        {204, true, INFO, "INFO", true},    {204, true, PROC, "PROC", false},
        {205, false, PROC, "PROC", false},  {205, true, PROC, "PROC", true},
        {1, true, FORCED, "INFO", true},
    };
    for (const Case& c : cases) {
        const std::string out = printed(c.mask, c.module, c.level, c.name);
        EXPECT_EQ(!out.empty(), c.prints) << "mask " << c.mask << " level " << c.level;
        if (c.prints) {
            EXPECT_NE(out.find(" x=7\n"), std::string::npos) << out;
        }
    }
    // A forced line carries the letter I and no colour.
    const std::string forced = printed(204, false, FORCED, "INFO");
    EXPECT_EQ(forced.find('\x1b'), std::string::npos);
    EXPECT_NE(forced.find("]I["), std::string::npos);
}

TEST_F(LogTest, MacroWritesOneLineWithCallSite)
{
    ::testing::internal::CaptureStdout();
    // The macro accepts a std::string argument directly and records the caller's base name and
    // line.
    LOG_WARN("value %s", std::string("v"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Colour was turned on in SetUp, so a warning line starts with the cyan escape.
    EXPECT_EQ(out.rfind("\x1b[1;36;40m[", 0), 0u) << out;
    EXPECT_NE(out.find("W[LogTest.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("] value v\x1b[0m\n"), std::string::npos) << out;
}

TEST(FormatMessageTest, BoostErrorsKeepTheFormat)
{
    // When boost::format throws, the result is the format string followed by the exception text in
    // brackets.
    EXPECT_EQ(formatMessage("%d %d", 1),
              "%d %d[BoostError: boost::too_few_args: format-string referred to more arguments "
              "than were passed]");
    EXPECT_EQ(formatMessage("%d", 1, 2),
              "%d[BoostError: boost::too_many_args: format-string referred to fewer arguments "
              "than were passed]");
    EXPECT_EQ(formatMessage("50%"), "50%[BoostError: boost::bad_format_string: format-string is "
                                    "ill-formed]");
    // boost::format treats %d as a type hint, so a string argument is printed as text.
    EXPECT_EQ(formatMessage("%d", std::string("text")), "text");
    // Precision, long and hex conversions follow printf rules: 1.5 becomes 1.50, 255 becomes ff.
    EXPECT_EQ(formatMessage("%.2f|%lu|%x", 1.5, 42UL, 255), "1.50|42|ff");
}

} // namespace
} // namespace vexa
