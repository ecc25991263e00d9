/*
 * Tests SelvaneOptions::parse on argument lists with the program name put in front, catching
 * stdout and stderr separately. It covers switch defaults, help and error output, and the argument
 * list that a daemon launch hands to its background copy. parse returns false both for help and
 * for invalid input, printing the usage on stdout each time. Only invalid input also writes the
 * error header to stderr.
 */
#include "tools/selvane/SelvaneOptions.h"

#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

// ok holds parse's result, and out and err hold what it printed on each stream.
struct Parsed {
    bool ok = false;
    SelvaneOptions options;
    std::string out;
    std::string err;
};

// The argv pointers point into args, which stays alive until parse returns. Stderr capture starts
// before stdout is caught, so both streams of the one call are collected.
Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "selvane");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    Parsed p;
    ::testing::internal::CaptureStderr();
    p.out = test::captureStdout([&] { p.ok = p.options.parse(static_cast<int>(argv.size()), argv.data()); });
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
}

TEST(SelvaneOptionsTest, SwitchesConfigFilesAndLogLevel)
{
    const Parsed none = parse({});
    ASSERT_TRUE(none.ok);
    EXPECT_FALSE(none.options.isDaemon());
    EXPECT_FALSE(none.options.isSilent());
    EXPECT_FALSE(none.options.isRecover());
    EXPECT_FALSE(none.options.isAuxiliary());
    EXPECT_TRUE(none.options.getConfigFiles().empty());
    // With no switches, the runtime log level is 4.
    EXPECT_EQ(none.options.getDaxrtLogLevel(), 4);

    // Short switches may be grouped, files keep their order.
    const Parsed all = parse({"-sa", "--recover", "-c", "a.config", "--daemon", "--config-file=b.config",
                              "--daxrt-log-level", "1"});
    ASSERT_TRUE(all.ok);
    EXPECT_TRUE(all.options.isDaemon());
    EXPECT_TRUE(all.options.isSilent());
    EXPECT_TRUE(all.options.isRecover());
    EXPECT_TRUE(all.options.isAuxiliary());
    EXPECT_EQ(all.options.getConfigFiles(), (std::vector<std::string>{"a.config", "b.config"}));
    EXPECT_EQ(all.options.getDaxrtLogLevel(), 1);
    // Each config file is echoed on stdout as it is taken.
    EXPECT_EQ(all.out, "## Specified config file: a.config\n## Specified config file: b.config\n");
}

TEST(SelvaneOptionsTest, HelpAndErrorsPrintTheUsage)
{
    // Help wins even with a config file after it.
    const Parsed help = parse({"-h", "-c", "x.config"});
    EXPECT_FALSE(help.ok);
    EXPECT_EQ(help.out.rfind("Usage:\n  selvane [options]\n\nOptions:\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("print this help message and exit."), std::string::npos);
    EXPECT_NE(help.out.find("selvane recover from previous state, not reset"), std::string::npos);
    EXPECT_EQ(help.err, "");

    // A non-numeric log level, -c with no file, an unknown long option and a stray word each fail.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--daxrt-log-level", "loud"}, std::vector<std::string>{"-c"},
          std::vector<std::string>{"--unknown"}, std::vector<std::string>{"stray"}}) {
        const Parsed p = parse(bad);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.err.rfind("Invalid commandline, detailed error:\n", 0), 0u) << p.err;
        EXPECT_EQ(p.out.rfind("Usage:\n", 0), 0u);
    }
}

// The background copy must never be told to start a copy of its own, however the
// switch was written.
TEST(SelvaneOptionsTest, DaemonCopyKeepsEverythingButTheDaemonSwitch)
{
    // The daemon switch appears as -d, grouped in -sd and abbreviated to --dae. The file name
    // starts with '-' and is given both apart from -c and attached to it. Re-parsing the copy must
    // keep the file and every switch except daemon.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "-a", "-c", "-odd.config"}, std::vector<std::string>{"-sd", "-ra", "-c-odd.config"},
          std::vector<std::string>{"--dae", "--auxiliary", "--config-file", "-odd.config"}}) {
        const Parsed p = parse(args);
        ASSERT_TRUE(p.ok) << p.err;
        ASSERT_TRUE(p.options.isDaemon());
        const std::vector<std::string> copy = p.options.daemonCopyArguments();
        const Parsed again = parse(copy);
        ASSERT_TRUE(again.ok) << again.err;
        EXPECT_FALSE(again.options.isDaemon());
        EXPECT_EQ(again.options.isSilent(), p.options.isSilent());
        EXPECT_EQ(again.options.isRecover(), p.options.isRecover());
        EXPECT_TRUE(again.options.isAuxiliary());
        EXPECT_EQ(again.options.getConfigFiles(), std::vector<std::string>{"-odd.config"});
    }
}

} // namespace
} // namespace vexa
