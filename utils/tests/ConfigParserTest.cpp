/*
 * Google Test cases for ConfigParser. They cover loading JSON config files in order and looking
 * values up by dotted path, with later files taking precedence. They also check the exact text
 * printed to standard output when a file is refused or a lookup falls back. The fixture restores
 * the default log mask around each test and sets VEXA_INSTALL_DIR to no value for its lifetime.
 * Its add() writes a file into a temporary directory, loads it, and fails the test with the
 * captured output if the load is refused. Lookups cover scalars, switches, the log mask,
 * per-subclass list elements and tag maps.
 */
#include "utils/ConfigParser.h"

#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>

namespace vexa {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::captureStdout;
using test::countOccurrences;

class ConfigParserTest : public ::testing::Test {
protected:
    // The captured output these tests compare depends on which levels print, so each test starts
    // and ends with the default mask.
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }
    void TearDown() override { Log::setLevelMask(kDefaultLogMask); }

    std::string add(const std::string& name, const std::string& json)
    {
        const std::string path = m_dir.write(name, json);
        bool ok = false;
        // Passing true asks for a missing file to be reported; MissingAndUnreadableFiles shows
        // false staying silent.
        const std::string out = captureStdout([&] { ok = m_parser.appendConfigFile(path, true); });
        EXPECT_TRUE(ok) << name << ": " << out;
        return path;
    }

    TempDir m_dir;
    // Gives the install-directory variable no value for every test, so only tests that set it get
    // a default tree.
    ScopedEnv m_install{"VEXA_INSTALL_DIR", nullptr};
    ConfigParser m_parser;
};

TEST_F(ConfigParserTest, WithoutFilesEveryLookupGivesItsDefault)
{
    std::string out = captureStdout([&] {
        EXPECT_EQ(m_parser.get("service_settings.max_graph_number", 9), 9);
        EXPECT_TRUE(m_parser.get("a.b", true));
        EXPECT_DOUBLE_EQ(m_parser.get("a.c", 2.5), 2.5);
        EXPECT_EQ(m_parser.get("a.d", "text"), "text");
        EXPECT_EQ(m_parser.getDefault("security_settings.user_group", "users"), "users");
        EXPECT_TRUE(m_parser.isOn("a.e", "on"));
        EXPECT_FALSE(m_parser.isLogDebugOn());
        EXPECT_EQ(m_parser.readLogLevelMask(), 204);
        EXPECT_EQ(m_parser.parseIntegerFromConfigListWithSubclass("scheduler_config", "x", 2, 5), 5);
        TagMap map{{"stale", 1}};
        // Even with nothing found the call reports success and still empties the map it was given.
        EXPECT_TRUE(m_parser.parseTagMapFromConfigListWithSubclass("scheduler_config", "m", 2, map));
        EXPECT_TRUE(map.empty());
    });
    EXPECT_EQ(out, "");
}

TEST_F(ConfigParserTest, LaterFilesOverrideAndBadValuesFallThrough)
{
    add("first.json", R"({
        "s": { "n": 3, "flag": true, "ratio": 1.5, "name": "first", "only_first": 11,
               "as_text": "12", "padded": 4, "hex": 6, "frac": 6, "exp": 6,
               "yes": false, "two": false, "one": false }
    })");
    add("second.json", R"({
        "s": { "n": "many", "flag": "on", "ratio": "wide", "only_second": 22,
               "padded": " 12 ", "hex": "0x10", "frac": 12.5, "exp": 1e3,
               "yes": "yes", "two": 2, "one": 1 }
    })");
    add("third.json", R"({ "s": { "n": 7, "name": "third" }, "other": 1 })");

    struct IntCase {
        const char* key;
        int expected;
    };
    const IntCase ints[] = {
        {"s.n", 7},              // present in the last file
        {"s.only_first", 11},    // missing in the later files
        {"s.only_second", 22},
        {"s.as_text", 12},       // a number written as a string is the same value
        {"s.padded", 12},        // blanks around the digits are allowed
        {"s.hex", 6},            // no hexadecimal
        {"s.frac", 6},           // no fraction
        {"s.exp", 6},            // no exponent
        {"s.missing", -4},       // no file: the default
        {"s", -4},               // an object has no integer text
    };
    // Files are searched from the last loaded backwards, and a value that is not valid integer
    // text falls through to an earlier file. "n" is "many" in second.json, but third.json's 7
    // comes first. "hex" is "0x10" in second.json, so first.json's 6 is used.
    for (const IntCase& c : ints)
        EXPECT_EQ(m_parser.get(c.key, -4), c.expected) << c.key;

    struct BoolCase {
        const char* key;
        bool expected;
    };
    // Each rejected value in second.json falls back to first.json: "on" leaves true, while "yes"
    // and 2 leave false. The 1 in second.json is accepted directly.
    const BoolCase bools[] = {
        {"s.flag", true},  // "on" is not a bool
        {"s.yes", false},  // nor is "yes"
        {"s.two", false},  // nor 2
        {"s.one", true},   // 1 is
        {"s.missing", true},
    };
    for (const BoolCase& c : bools)
        EXPECT_EQ(m_parser.get(c.key, true), c.expected) << c.key;

    // "wide" is no number, so first.json's 1.5 is used; 1e3 in second.json is a valid double,
    // unlike for the integer lookup.
    EXPECT_DOUBLE_EQ(m_parser.get("s.ratio", 0.0), 1.5);
    EXPECT_DOUBLE_EQ(m_parser.get("s.exp", 0.0), 1000.0);
    EXPECT_EQ(m_parser.get("s.name", std::string("dflt")), "third");
    // The string lookup takes third.json's absence into account and finds second.json's "on" as
    // text, with no check of its form.
    EXPECT_EQ(m_parser.get("s.flag", "dflt"), "on");
    // Any existing node is a string, an object's own text being empty.
    EXPECT_EQ(m_parser.get("s", "dflt"), "");
}

TEST_F(ConfigParserTest, LinesAreCutAtTheFirstDoubleSlash)
{
    // Each line is cut at its first "//", including the CRLF lines, so the trailing and whole-line
    // remarks vanish and the commented-out "c" is never read.
    const std::string path = add("commented.json",
                                 "// leading remark\r\n"
                                 "{\r\n"
                                 "  \"a\": 1, // the first\r\n"
                                 "  \"b\": \"x\" //\r\n"
                                 "  // \"c\": 3,\n"
                                 "}\n");
    EXPECT_EQ(m_parser.get("a", 0), 1);
    EXPECT_EQ(m_parser.get("b", "dflt"), "x");
    EXPECT_EQ(m_parser.get("c", 0), 0);

    struct Refused {
        const char* name;
        std::string text;
        const char* error;
    };
    // Cutting at "//" also cuts inside strings, which breaks the url and doubled files.
    // Comment-only and empty text is no JSON at all. An empty object, an empty array or a scalar
    // is valid JSON but is refused as empty.
    const Refused cases[] = {
        {"url", "{\n \"url\": \"http://host/x\"\n}\n", "is not in json format"},
        {"doubled", "{\n \"p\": \"//server/share\", \"q\": 1\n}\n", "is not in json format"},
        {"comments_only", "// nothing\n\n  // here\n", "is not in json format"},
        {"empty_file", "", "is not in json format"},
        {"empty_object", "{ }\n", "is empty"},
        {"empty_array", "[]", "is empty"},
        {"scalar", "5", "is empty"},
    };
    for (const Refused& c : cases) {
        const std::string p = m_dir.write(c.name, c.text);
        bool ok = true;
        const std::string out = captureStdout([&] { ok = m_parser.appendConfigFile(p, false); });
        EXPECT_FALSE(ok) << c.name;
        // Each refusal prints exactly one ERROR line.
        EXPECT_EQ(countOccurrences(out, "ERROR"), 1u) << out;
        EXPECT_NE(out.find("Error: config file '" + p + "' " + c.error), std::string::npos) << out;
    }
    // Refused files change nothing.
    EXPECT_EQ(m_parser.get("a", 0), 1);
    // "q" stays unset because the file defining it was refused as a whole, not partly loaded.
    EXPECT_EQ(m_parser.get("q", 0), 0);
}

TEST_F(ConfigParserTest, MissingAndUnreadableFiles)
{
    const std::string missing = m_dir.file("missing.json");
    const std::string fifo = m_dir.file("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::string out = captureStdout([&] { EXPECT_FALSE(m_parser.appendConfigFile(missing, true)); });
    EXPECT_NE(out.find("Error: config file '" + missing + "' is not exist"), std::string::npos);
    out = captureStdout([&] { EXPECT_FALSE(m_parser.appendConfigFile(missing, false)); });
    EXPECT_EQ(out, "");

    // A directory and a FIFO must fail to open rather than block. The call runs on another thread
    // with a wait limit, so a hang shows as a failed assertion.
    for (const std::string& p : {m_dir.path(), fifo}) {
        auto result = std::async(std::launch::async, [&] {
            return captureStdout([&] { EXPECT_FALSE(m_parser.appendConfigFile(p, true)); });
        });
        ASSERT_EQ(result.wait_for(test::kWaitLimit), std::future_status::ready)
            << "blocked on " << p;
        out = result.get();
        EXPECT_NE(out.find("Error: failed to open '" + p + "'"), std::string::npos) << out;
    }
}

// The reader recurses per level: a deep file must be refused, not overflow the stack.
TEST_F(ConfigParserTest, FilesNestedTooDeeplyAreRefused)
{
    // nested(d, ...) yields d levels: the outer object plus d - 1 opens. For example, nested(3,
    // "[", "]") is {"a": [[1]]}. So 100 levels load and 101 are refused.
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text = "{\"a\": ";
        for (int i = 1; i < depth; ++i)
            text += open;
        text += "1";
        for (int i = 1; i < depth; ++i)
            text += close;
        return text + "}";
    };
    struct Case {
        std::string name;
        std::string json;
        bool loads;
    };
    const Case cases[] = {
        {"deep_arrays.json", nested(40000, "[", "]"), false},
        {"deep_objects.json", nested(40000, "{\"b\": ", "}"), false},
        {"limit.json", nested(100, "[", "]"), true},
        {"over_limit.json", nested(101, "[", "]"), false},
        // Brackets inside strings, escaped quotes among them, are no nesting.
        {"quoted.json", "{\"a\": \"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.write(c.name, c.json);
        // A fresh parser per case keeps one case's loaded or refused file from affecting the next.
        ConfigParser parser;
        // Starting from the opposite of the expected result means the check fails if the call
        // never assigns it.
        bool loaded = !c.loads;
        const std::string out = captureStdout([&] { loaded = parser.appendConfigFile(path, true); });
        EXPECT_EQ(loaded, c.loads) << out;
        const std::string refusal = "Error: config file '" + path + "' nests deeper than 100 levels";
        EXPECT_EQ(out.find(refusal) != std::string::npos, !c.loads) << out;
    }
}

TEST_F(ConfigParserTest, DefaultTreeComesFromTheInstallDirectoryAlone)
{
    const std::string install = m_dir.file("install");
    // The install directory must exist before add() writes into its config subdirectory.
    ScopedEnv env("VEXA_INSTALL_DIR", install);
    ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((install + "/config").c_str(), 0755), 0);
    const std::string key = "security_settings.user_group";

    add("install/config/vexa_service.config", R"({"security_settings": {"user_group": "ops"}})");
    add("home.config", R"({"security_settings": {"user_group": "mine"}})");
    EXPECT_EQ(m_parser.getDefault(key, "users"), "ops");
    EXPECT_EQ(m_parser.get(key, "users"), "mine");

    // A refused file under the install directory leaves the default tree alone.
    captureStdout([&] {
        // The truncated "{" is refused, and a refused file does not replace the default tree.
        m_parser.appendConfigFile(m_dir.write("install/broken.config", "{"), true);
    });
    EXPECT_EQ(m_parser.getDefault(key, "users"), "ops");

    // A later file whose path holds the install directory replaces it whole.
    add("install/extra.config", R"({"other": 1})");
    // Once extra.config becomes the default tree, user_group is absent there and falls back to
    // "users", while "other" reads back as the text "1".
    EXPECT_EQ(m_parser.getDefault(key, "users"), "users");
    EXPECT_EQ(m_parser.getDefault("other", "0"), "1");
}

TEST_F(ConfigParserTest, EmptyInstallDirectoryNamesNoDefaultTree)
{
    // An empty value is contained in every path, so this shows that an empty install directory
    // does not make home.config the default tree.
    ScopedEnv env("VEXA_INSTALL_DIR", "");
    add("home.config", R"({"security_settings": {"user_group": "mine"}})");
    EXPECT_EQ(m_parser.getDefault("security_settings.user_group", "users"), "users");
}

TEST_F(ConfigParserTest, SwitchesAndTheLogMask)
{
    add("log.json", R"({
        "log_level": { "log_info": true, "log_warn": "ON", "log_error": "on",
                       "log_debug": "on", "log_frequent": 1 },
        "sw": { "upper": "On", "one": 1, "on": "on" }
    })");
    // Only the exact lowercase text "on" counts: "On" and the number 1 do not, and a missing key
    // is judged by the default text.
    EXPECT_TRUE(m_parser.isOn("sw.on", "off"));
    EXPECT_FALSE(m_parser.isOn("sw.upper", "on"));
    EXPECT_FALSE(m_parser.isOn("sw.one", "on"));
    EXPECT_TRUE(m_parser.isOn("sw.missing", "on"));
    EXPECT_TRUE(m_parser.isLogDebugOn());
    // INFO and WARN off (not exactly "on"), FREQ off (1), DEBUG on, ERROR and FATAL on.
    EXPECT_EQ(m_parser.readLogLevelMask(), DEBUG | ERROR | FATAL);

    ConfigParser all;
    const std::string p = m_dir.write("all.json", R"({"log_level": {
        "log_frequent": "on", "log_process": "on", "log_debug": "on", "log_info": "on",
        "log_warn": "on", "log_error": "on", "log_fatal": "on" }})");
    captureStdout([&] { ASSERT_TRUE(all.appendConfigFile(p, true)); });
    // With all seven keys on, every level except FORCED is set.
    EXPECT_EQ(all.readLogLevelMask(), 255 - FORCED);

    ConfigParser none;
    const std::string q = m_dir.write("none.json", R"({"log_level": {
        "log_error": "off", "log_fatal": "off", "log_info": "off", "log_warn": "off" }})");
    captureStdout([&] { ASSERT_TRUE(none.appendConfigFile(q, true)); });
    // log.json showed a missing log_fatal counting as on, yet here the mask is 0. So with error
    // and fatal explicitly off, the absent debug, frequent and process keys add nothing.
    EXPECT_EQ(none.readLogLevelMask(), 0);
}

TEST_F(ConfigParserTest, PerSubclassValuesAndTheirFallbacks)
{
    // Lookups search files from the last loaded backwards, and within a file take the first
    // element whose subclass matches, the string "2" matching 2. A matching element that lacks the
    // key prints a warning and moves on to the earlier file.
    add("early.json", R"({"scheduler_config": [
        {"subclass": 3, "interval": 30, "flag": true, "deep": {"v": 33}}
    ]})");
    add("late.json", R"({"scheduler_config": [
        {"subclass": 1, "interval": 10},
        {"subclass": "2", "interval": 20, "flag": false},
        {"subclass": 3, "flag": "maybe"},
        {"subclass": 2, "interval": 21}
    ]})");
    const std::string list = "scheduler_config";

    struct Case {
        const char* key;
        int subclass;
        int expected;
        size_t warnings;
    };
    const Case cases[] = {
        {"interval", 1, 10, 0},
        {"interval", 2, 20, 0},  // the first element of the class wins
        {"interval", 3, 30, 1},  // late file's element lacks it: WARN, then the early file
        {"deep.v", 3, 33, 1},    // a dotted member path within the element
        {"interval", 4, -1, 0},  // no element of that class
    };
    // Each case also counts warnings, so a fallback through an earlier file is told apart from a
    // direct hit.
    for (const Case& c : cases) {
        int value = 0;
        const std::string out = captureStdout([&] {
            value = m_parser.parseIntegerFromConfigListWithSubclass(list, c.key, c.subclass, -1);
        });
        EXPECT_EQ(value, c.expected) << c.key << " " << c.subclass;
        EXPECT_EQ(countOccurrences(out, "Warning: Cannot find key"), c.warnings) << out;
    }

    std::string out = captureStdout([&] {
        // "maybe" is not a bool, so a warning naming the default false is printed, and then
        // early.json's true is still returned.
        EXPECT_TRUE(m_parser.parseBooleanFromConfigListWithSubclass(list, "flag", 3, false));
    });
    EXPECT_NE(out.find("Warning: Cannot find key, path=scheduler_config.flag subclass=3, use "
                       "default value: false."),
              std::string::npos)
        << out;
    // Class 2's first element in late.json has flag false, which wins over the default true.
    EXPECT_FALSE(m_parser.parseBooleanFromConfigListWithSubclass(list, "flag", 2, true));

    out = captureStdout([&] { m_parser.parseIntegerFromConfigListWithSubclass(list, "gone", 1, 5000); });
    // The warning goes out as a warning-level line, recognised by its "W[" prefix.
    EXPECT_NE(out.find("W[") , std::string::npos) << out;
    EXPECT_NE(out.find("Warning: Cannot find key, path=scheduler_config.gone subclass=1, use "
                       "default value: 5000."),
              std::string::npos)
        << out;
}

TEST_F(ConfigParserTest, ElementWithoutSubclassEndsTheFile)
{
    // The element without a subclass stops the search in this file. Class 1's element lacks the
    // key, so it warns and gives the default. Class 2's element is never reached, so it gives the
    // default silently.
    add("list.json", R"({"scheduler_config": [
        {"subclass": 1},
        {"max_graph_per_device": 2},
        {"subclass": 2, "max_graph_per_device": 2}
    ]})");
    struct Case {
        int subclass;
        size_t warnings;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 0}}) {
        int value = 0;
        const std::string out = captureStdout([&] {
            value = m_parser.parseIntegerFromConfigListWithSubclass(
                "scheduler_config", "max_graph_per_device", c.subclass, 1);
        });
        EXPECT_EQ(value, 1) << c.subclass;
        EXPECT_EQ(countOccurrences(out, "Warning: Cannot find key"), c.warnings) << out;
    }
}

TEST_F(ConfigParserTest, TagMaps)
{
    add("early.json", R"({"scheduler_config": [
        {"subclass": 2, "tags": {"old": 1}},
        {"subclass": 5, "tags": {"kept": 4}}
    ]})");
    add("late.json", R"({"scheduler_config": [
        {"subclass": 1, "tags": {"a": 2, "b": {"x": 1}, "c": 3, "a": 9}},
        {"subclass": 2, "tags": {"a": 2, "b": "many", "c": 3}},
        {"subclass": 3, "tags": {"neg": -1}},
        {"subclass": 5},
        {"subclass": 5, "tags": {"ignored": 1}}
    ]})");
    struct Case {
        int subclass;
        bool result;
        TagMap expected;
        const char* error;
    };
    // Object values are skipped and a repeated key keeps its first value. A string or negative
    // value stops with an error, leaving only the pairs read before it. Class 5's first element in
    // late.json lacks "tags", so early.json is used and the later class-5 element is never read.
    const Case cases[] = {
        {1, true, {{"a", 2}, {"c", 3}}, nullptr},  // objects skipped, first duplicate wins
        {2, false, {{"a", 2}}, "Error: invalid key-value pair, subclass=2 key=b"},
        {3, false, {}, "Error: invalid key-value pair, subclass=3 key=neg"},
        {5, true, {{"kept", 4}}, nullptr},  // first element of the class lacks it: earlier file
        {7, true, {}, nullptr},
    };
    for (const Case& c : cases) {
        TagMap map{{"stale", 1}};
        // The map starts with a stale entry in every case, and the expectations show it is always
        // cleared first.
        bool result = !c.result;
        const std::string out = captureStdout([&] {
            result = m_parser.parseTagMapFromConfigListWithSubclass("scheduler_config", "tags",
                                                                    c.subclass, map);
        });
        EXPECT_EQ(result, c.result) << c.subclass;
        EXPECT_EQ(map, c.expected) << c.subclass;
        if (c.error != nullptr) {
            EXPECT_EQ(countOccurrences(out, "ERROR"), 1u) << out;
            EXPECT_NE(out.find(c.error), std::string::npos) << out;
        } else {
            // A successful lookup, even one with no element of the class, prints nothing.
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(ConfigParserTest, LayeredFilesFromInstallHomeAndCommandLine)
{
    const std::string install = m_dir.file("install");
    const std::string home = m_dir.file("home");
    ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ScopedEnv installEnv("VEXA_INSTALL_DIR", install);
    ScopedEnv homeEnv("HOMEPATH", home);
    m_dir.write("home/.vexa_service.config", R"({"a": 1, "b": 1, "c": 1})");
    const std::string one = m_dir.write("one.json", R"({"b": 2, "c": 2})");
    const std::string two = m_dir.write("two.json", R"({"c": 3})");

    // The install default file comes first, then the home file found through HOMEPATH, then the
    // files named on the command line in order.
    ConfigParser::LayeredFiles files;
    const std::string out = captureStdout([&] {
        files = m_parser.appendLayeredConfigFiles("/config/vexa_service.config", "/.vexa_service.config",
                                                  {one, m_dir.file("absent.json"), two});
    });
    // A file the operator named is reported when missing, and listed as refused.
    EXPECT_EQ(countOccurrences(out, "ERROR"), 2u) << out;
    EXPECT_NE(out.find("Error: config file '" + m_dir.file("absent.json") + "' is not exist"), std::string::npos);
    EXPECT_EQ(files.refused, std::vector<std::string>{m_dir.file("absent.json")});
    EXPECT_EQ(files.loaded, (std::vector<std::string>{home + "/.vexa_service.config", one, two}));
    EXPECT_NE(out.find("Error: config file '" + install +
                       "/config/vexa_service.config' is not exist"),
              std::string::npos)
        << out;
    EXPECT_EQ(m_parser.get("a", 0), 1);
    EXPECT_EQ(m_parser.get("b", 0), 2);
    EXPECT_EQ(m_parser.get("c", 0), 3);
    EXPECT_EQ(m_parser.get("d", 4), 4);
}

} // namespace
} // namespace vexa
