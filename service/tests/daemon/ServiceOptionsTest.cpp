/*
 * Tests ServiceOptions::parse on argument vectors, capturing its output and error text through
 * string streams. The parse helper puts "vexad" in front as argv[0]. It returns whether parsing
 * says to go on, together with the parsed options and both texts. Help, list and invalid input
 * stop parsing with their texts. Valid options keep the service and boot config files in order.
 * The arguments from daemonCopyArguments must parse back to the same files without the daemon
 * switch.
 */
#include "service/src/daemon/ServiceOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vexa {
namespace {

struct Parsed {
    bool goOn = false;
    ServiceOptions options;
    std::string out;
    std::string err;
};

// args is taken by value, so adding argv[0] leaves the caller's vector alone. Its pointers stay
// valid through the whole parse call.
Parsed parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "vexad");
    Parsed p;
    std::ostringstream out;
    std::ostringstream err;
    p.goOn = p.options.parse(static_cast<int>(args.size()), args.data(), out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(ServiceOptionsTest, HelpListAndErrorsStopWithTheirTexts)
{
    struct Case {
        const char* name;
        std::vector<const char*> args;
        bool usage;
        bool list;
        bool error;
    };
    // Each row gives the expected usage text, list text and error. Help beats list when both are
    // given. Every error prints the usage as well and sets invalid.
    const Case cases[] = {
        {"help", {"-h"}, true, false, false},
        {"help wins over list", {"--list", "--help"}, true, false, false},
        {"list", {"-l"}, false, true, false},
        {"unknown option", {"--bogus"}, true, false, true},
        {"config file without value", {"-c"}, true, false, true},
        {"stray token", {"extra"}, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.goOn);
        EXPECT_EQ(p.out.find("Usage:\n  vexad [options]\n\nOptions:") != std::string::npos, c.usage);
        EXPECT_EQ(p.out.find("Available Task Scheduler:\n"
                             "  - First come first serve scheduler [name: \"fcfs\"]\n"
                             "  - Task polling scheduler [name: \"polling\"]\n\n") != std::string::npos,
                  c.list);
        // rfind with position 0 only matches at the start, so this is a prefix test.
        EXPECT_EQ(p.err.rfind("Invalid commandline, detailed error:\n", 0) == 0, c.error) << p.err;
        EXPECT_EQ(p.options.invalid, c.error);
    }
}

TEST(ServiceOptionsTest, UsageListsEveryOption)
{
    const Parsed p = parse({"--help"});
    for (const char* text : {"-h [ --help ]", "print this help message and exit.", "-d [ --daemon ]",
                             "execute this program as daemon.", "-c [ --config-file ] arg",
                             "specify service config file.", "-l [ --list ]",
                             "list available task scheduler name.", "--boot-config arg",
                             "specify config files for selvane process."})
        EXPECT_NE(p.out.find(text), std::string::npos) << text;
}

TEST(ServiceOptionsTest, FilesAreKeptInOrderAndConfigFilesEchoed)
{
    // Short and long spellings are mixed. Each option keeps its own order, and only the -c files
    // are echoed to out.
    const Parsed p = parse({"-c", "a.config", "--boot-config", "b1", "--config-file", "c.config",
                            "--boot-config", "b2", "-d"});
    ASSERT_TRUE(p.goOn);
    EXPECT_TRUE(p.options.daemon);
    EXPECT_EQ(p.options.configFiles, (std::vector<std::string>{"a.config", "c.config"}));
    EXPECT_EQ(p.options.bootConfigFiles, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(p.out, "## Specified config file: a.config\n## Specified config file: c.config\n");
    EXPECT_EQ(p.err, "");
}

// The copy must parse to the same files and never to a daemon again, whatever
// spelling asked for the daemon: a copy that starts another never ends.
TEST(ServiceOptionsTest, DaemonCopyKeepsTheFilesAndNeverTheDaemonSwitch)
{
    // Covers -d, the abbreviations --daem and --dae, the joined short form -dc where c takes the
    // next token, and = forms. The boot config value "-d.cfg" starts with -d and must stay a
    // value, never become a daemon switch.
    const std::vector<std::vector<const char*>> spellings = {
        {"-d", "-c", "a.config", "--boot-config", "-d.cfg"},
        {"--daem", "-c", "a.config", "--boot-config", "-d.cfg"},
        {"-dc", "a.config", "--boot-config=-d.cfg"},
        {"--dae", "--config-file=a.config", "--boot-config", "-d.cfg"},
    };
    for (const std::vector<const char*>& args : spellings) {
        SCOPED_TRACE(args[0]);
        const Parsed p = parse(args);
        ASSERT_TRUE(p.goOn) << p.err;
        ASSERT_TRUE(p.options.daemon);
        // The strings in copy stay alive through the second parse, so copyArgs' pointers remain
        // valid.
        const std::vector<std::string> copy = p.options.daemonCopyArguments();
        std::vector<const char*> copyArgs;
        for (const std::string& a : copy)
            copyArgs.push_back(a.c_str());
        // Parsing the copy adds "vexad" again as argv[0].
        const Parsed again = parse(copyArgs);
        ASSERT_TRUE(again.goOn) << again.err;
        EXPECT_FALSE(again.options.daemon);
        EXPECT_EQ(again.options.configFiles, std::vector<std::string>{"a.config"});
        EXPECT_EQ(again.options.bootConfigFiles, std::vector<std::string>{"-d.cfg"});
    }
}

} // namespace
} // namespace vexa
