/*
 * Checks ServiceConfigParser against tables of every getter with its key path and default: each
 * getter returns its default when nothing is loaded and reads its key once a file sets it. Files
 * are written into a temporary directory and appended in order, a later file's value replacing an
 * earlier one only when it converts and fits the key's range; values that don't are passed over
 * and named later by reportUnusableValues. Further tests cover hexadecimal device ids,
 * per-subclass scheduler settings, the install-directory file that alone supplies the user group,
 * and the singleton.
 */
#include "service/src/core/ServiceConfigParser.h"
#include "utils/SelvaneConfigParser.h"

#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <climits>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace vexa {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::captureStdout;
using test::countOccurrences;

// A parser of its own per test; the daemon's is the singleton.
class Config : public ServiceConfigParser {};
using S = ServiceConfigParser;

// One integer setting: the getter as a member pointer so each test can loop over the table, the
// dotted key path, and the value returned when no file sets it.
struct IntKey {
    int (S::*getter)() const;
    const char* key;
    int defaultValue;
};
// Defaults as the getters return them with nothing loaded; wait_seconds_before_exit is -1, and
// client_max_task_number and max_graph_number are 0.
const IntKey kIntKeys[] = {
    {&S::getAllocGraphTimeout, "service_settings.alloc_graph_timeout", 12},
    {&S::getCommonTimeout, "service_settings.common_timeout", 1},
    {&S::getDaxrtLogLevel, "service_settings.daxrt_log_level", 4},
    {&S::getSelvaneBootTimeoutSec, "service_settings.selvane_boot_timeout_sec", 10},
    {&S::getWaitSecondsBeforeExit, "service_settings.wait_seconds_before_exit", -1},
    {&S::getStopTimeoutSec, "service_settings.stop_timeout_sec", 15},
    {&S::getDeviceOpenTimeoutSec, "service_settings.device_open_timeout_sec", 10},
    {&S::getClientMaxTaskNumber, "service_settings.client_max_task_number", 0},
    {&S::getServerMaxTaskNumber, "service_settings.server_max_task_number", 300},
    {&S::getMaxGraphNumber, "service_settings.max_graph_number", 0},
    {&S::getMaxCachedGraphNumber, "service_settings.max_cached_graph_number", 4},
    {&S::getMaxInferenceNumber, "service_settings.max_inference_number", 4},
    {&S::getUpdateThermalInterval, "service_settings.update_thermal_interval", 2000},
    {&S::getUpdateTimetakenInterval, "service_settings.update_timetaken_interval", 1000},
    {&S::getFakeDeviceNumber, "fake_device_settings.fake_device_number", 3},
    {&S::getFakeAllocGraphLatency, "fake_device_settings.alloc_graph_latency", 5},
    {&S::getFakeLoadTensorLatency, "fake_device_settings.load_tensor_latency", 5},
    {&S::getFakeGetResultLatency, "fake_device_settings.get_result_latency", 10},
    {&S::getFakeQueueCapacity, "fake_device_settings.queue_capacity", 10},
    {&S::getFakeWaitTimeout, "fake_device_settings.wait_timeout", 5000},
    {&S::getPrintInterval, "debug_settings.info_printer.print_interval", 5000},
    {&S::getFpsBuffer, "debug_settings.info_printer.fps_buffer", 10000},
    {&S::getUtilizeBuffer, "debug_settings.info_printer.utilize_buffer", 5000},
};

struct BoolKey {
    bool (S::*getter)() const;
    const char* key;
    bool defaultValue;
};
// Real booleans, read from JSON true and false; the text "on" is no value for these.
const BoolKey kBoolKeys[] = {
    {&S::getRestartTerminatedSelvane, "service_settings.restart_terminated_selvane", true},
    {&S::getEnableAsyncDma, "service_settings.enable_async_dma", true},
    {&S::getEnableFakeDevice, "fake_device_settings.enable_fake_device", false},
    {&S::getDebugService, "debug_settings.debug_service", true},
    {&S::getEnableTracer, "debug_settings.enable_tracer", false},
};

// Switches: off unless the text is exactly "on".
const BoolKey kSwitchKeys[] = {
    {&S::getDebugProcessClientManager, "debug_settings.debug_process.client_manager", false},
    {&S::getDebugProcessDevice, "debug_settings.debug_process.device", false},
    {&S::getDebugProcessDeviceManager, "debug_settings.debug_process.device_manager", false},
    {&S::getDebugProcessDeviceScheduler, "debug_settings.debug_process.device_scheduler", false},
    {&S::getDebugProcessDeviceWorkThread, "debug_settings.debug_process.device_work_thread", false},
    {&S::getDebugProcessChangeOperation, "debug_settings.debug_process.change_operation", false},
    {&S::getDebugProcessGraphManager, "debug_settings.debug_process.graph_manager", false},
    {&S::getDebugProcessGraphMapper, "debug_settings.debug_process.graph_mapper", false},
    {&S::getDebugProcessTaskManager, "debug_settings.debug_process.task_manager", false},
    {&S::getDebugProcessTaskScheduler, "debug_settings.debug_process.task_scheduler", false},
    {&S::getDebugProcessMessageDispatcher, "debug_settings.debug_process.message_dispatcher", false},
    {&S::getDebugProcessResultDispatcher, "debug_settings.debug_process.result_dispatcher", false},
    {&S::getDebugProcessInfoPrinter, "debug_settings.debug_process.info_printer", false},
    {&S::getPrintClientFps, "debug_settings.info_printer.client_fps", false},
    {&S::getPrintDeviceFps, "debug_settings.info_printer.device_fps", false},
    {&S::getPrintDeviceUtilization, "debug_settings.info_printer.device_utilization", false},
    {&S::getPrintGraphFps, "debug_settings.info_printer.graph_fps", false},
    {&S::getPrintServiceFps, "debug_settings.info_printer.service_fps", false},
    {&S::getPrintMemoryUsage, "debug_settings.info_printer.memory_usage", false},
};

struct StringKey {
    std::string (S::*getter)() const;
    const char* key;
    const char* defaultValue;
    const char* otherValue; // fits the key, unlike the default
};
// otherValue differs from the default and is accepted; "FCFS" and "Full" stand in upper case
// because those two keys take any case, and device_snapshot_style accepts arbitrary text here.
const StringKey kStringKeys[] = {
    {&S::getTaskScheduler, "service_settings.task_scheduler", "polling", "FCFS"},
    {&S::getGraphIdentity, "debug_settings.graph_identity", "hash", "name"},
    {&S::getTensorContainer, "debug_settings.tensor_container", "default", "system"},
    {&S::getClientSnapshotMode, "debug_settings.info_printer.client_snapshot_mode", "none", "base"},
    {&S::getGraphSnapshotMode, "debug_settings.info_printer.graph_snapshot_mode", "none", "base"},
    {&S::getTaskSnapshotMode, "debug_settings.info_printer.task_snapshot_mode", "none", "base"},
    {&S::getDeviceSnapshotMode, "debug_settings.info_printer.device_snapshot_mode", "none", "Full"},
    {&S::getDeviceSnapshotStyle, "debug_settings.info_printer.device_snapshot_style", "table", "any text"},
};

// Looks the default up in kStringKeys so each expectation follows the table; a key not listed
// gives an empty string.
std::string keyDefault(const std::string& key)
{
    for (const StringKey& k : kStringKeys) {
        if (key == k.key)
            return k.defaultValue;
    }
    return std::string();
}

// A per-subclass setting, read from an element of the scheduler_config array; the getter is a
// std::function so the bool use_sgad_by_default can join the table through a lambda that maps it
// to 0 or 1.
struct ClassKey {
    std::function<int64_t(const S&, int)> getter;
    const char* member;
    int64_t defaultValue;
};
// member is a field name inside a scheduler_config element, not a full path.
const ClassKey kClassKeys[] = {
    {&S::getDeviceScheduleInterval, "device_schedule_interval", 5000},
    {&S::getMaxGraphPerDevice, "max_graph_per_device", 1},
    {&S::getMaxTaskNumberSwitchOut, "max_task_number_switch_out", 20},
    {&S::getMaxCycleSwitchOut, "max_cycle_switch_out", 3},
    {&S::getStreamDeviceNumber, "stream_device_number", 0},
    {&S::getBypassDeviceNumber, "bypass_device_number", 0},
    {&S::getSgadDeviceNumber, "sgad_device_number", 0},
    {&S::getVmDeviceReserved, "vm_device_reserved", 0},
    {[](const S& s, int c) { return s.getUseSgadByDefault(c) ? 1 : 0; }, "use_sgad_by_default", 0},
};

class ServiceConfigParserTest : public ::testing::Test {
protected:
    // The log level mask is reset before and after each test so no test starts from another's
    // mask.
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }
    void TearDown() override { Log::setLevelMask(kDefaultLogMask); }

    // Writes the JSON into the temporary directory, appends it, and expects success with nothing
    // printed, since unusable values are only printed later by reportUnusableValues; the path is
    // returned so those warnings can be matched by file.
    std::string add(Config& config, const std::string& name, const std::string& json)
    {
        const std::string path = m_dir.write(name, json);
        const std::string out = captureStdout([&] { EXPECT_TRUE(config.appendConfigFile(path, true)); });
        EXPECT_EQ(out, "") << name;
        return path;
    }

    TempDir m_dir;
    ScopedEnv m_install{"VEXA_INSTALL_DIR", nullptr};
};

TEST_F(ServiceConfigParserTest, EveryGetterHasItsDefault)
{
    Config config;
    // Everything runs inside captureStdout: reading a default must print nothing.
    const std::string out = captureStdout([&] {
        for (const IntKey& k : kIntKeys)
            EXPECT_EQ((config.*k.getter)(), k.defaultValue) << k.key;
        for (const BoolKey& k : kBoolKeys)
            EXPECT_EQ((config.*k.getter)(), k.defaultValue) << k.key;
        for (const BoolKey& k : kSwitchKeys)
            EXPECT_FALSE((config.*k.getter)()) << k.key;
        for (const StringKey& k : kStringKeys)
            EXPECT_EQ((config.*k.getter)(), k.defaultValue) << k.key;
        // Subclass 2 with no scheduler_config at all: each per-subclass getter gives its default
        // without a warning.
        for (const ClassKey& k : kClassKeys)
            EXPECT_EQ(k.getter(config, 2), k.defaultValue) << k.member;
        EXPECT_DOUBLE_EQ(config.getFakeLatencyDistributionStddev(), 1.0);
        EXPECT_EQ(config.getDeviceVid(), 0x5A1D);
        EXPECT_EQ(config.getDevicePid(), 0x9E06);
        EXPECT_EQ(config.getUserGroup(), "users");
        // The map is filled beforehand to show the getter clears it and still reports true when no
        // tags are configured.
        TagMap map{{"stale", 1}};
        EXPECT_TRUE(config.getGraphTagMap(2, map));
        EXPECT_TRUE(map.empty());
    });
    EXPECT_EQ(out, "");
}

TEST_F(ServiceConfigParserTest, EveryGetterReadsItsKey)
{
    // A value other than the default, within the key's range.
    const auto setValue = [](const IntKey& k) {
        // daxrt_log_level gets 4 - 2 = 2; every other key gets default + 1000, e.g. 12 becomes
        // 1012 and -1 becomes 999.
        return std::string(k.key) == "service_settings.daxrt_log_level" ? k.defaultValue - 2 : k.defaultValue + 1000;
    };
    boost::property_tree::ptree tree;
    for (const IntKey& k : kIntKeys)
        tree.put(k.key, setValue(k));
    for (const BoolKey& k : kBoolKeys)
        tree.put(k.key, k.defaultValue ? "false" : "true");
    for (const BoolKey& k : kSwitchKeys)
        tree.put(k.key, "on");
    for (const StringKey& k : kStringKeys)
        tree.put(k.key, k.otherValue);
    tree.put("fake_device_settings.latency_distribution_stddev", "2.75");
    tree.put("device_settings.device_vid", "0x1234");
    // No 0x prefix: the id is still read as hexadecimal, giving 0xABCD.
    tree.put("device_settings.device_pid", "abcd");
    // One scheduler_config element for subclass 2, each class member at default + 1, so
    // use_sgad_by_default becomes 1 and max_graph_per_device 2.
    boost::property_tree::ptree element;
    element.put("subclass", 2);
    for (const ClassKey& k : kClassKeys)
        element.put(k.member, k.defaultValue + 1);
    element.put("graph_tag_map.detect", 2);
    boost::property_tree::ptree list;
    // A child with an empty key makes write_json emit an array, the form scheduler_config takes.
    list.push_back({"", element});
    tree.add_child("scheduler_config", list);
    std::ostringstream json;
    boost::property_tree::write_json(json, tree);

    Config config;
    // All values differ from the defaults, so each check below shows the getter read its own key.
    add(config, "all.json", json.str());
    for (const IntKey& k : kIntKeys)
        EXPECT_EQ((config.*k.getter)(), setValue(k)) << k.key;
    for (const BoolKey& k : kBoolKeys)
        EXPECT_EQ((config.*k.getter)(), !k.defaultValue) << k.key;
    for (const BoolKey& k : kSwitchKeys)
        EXPECT_TRUE((config.*k.getter)()) << k.key;
    for (const StringKey& k : kStringKeys)
        EXPECT_EQ((config.*k.getter)(), k.otherValue) << k.key;
    for (const ClassKey& k : kClassKeys)
        EXPECT_EQ(k.getter(config, 2), k.defaultValue + 1) << k.member;
    EXPECT_DOUBLE_EQ(config.getFakeLatencyDistributionStddev(), 2.75);
    EXPECT_EQ(config.getDeviceVid(), 0x1234);
    EXPECT_EQ(config.getDevicePid(), 0xABCD);
    TagMap map;
    EXPECT_TRUE(config.getGraphTagMap(2, map));
    // The nested graph_tag_map object becomes one tag, detect, with 2.
    EXPECT_EQ(map, (TagMap{{"detect", 2}}));
}

TEST_F(ServiceConfigParserTest, HexadecimalIds)
{
    struct Case {
        const char* text;
        int expected;
    };
    // Leading spaces are skipped and reading stops at the first non-hex character; a sign is kept;
    // no digits at all give 0; 7fffffff is the largest accepted, and anything past INT_MAX, such
    // as 0x80000000 or the twenty f's, gives 0.
    const Case cases[] = {
        {"0x5a1d", 0x5A1D},   {"0X9E06", 0x9E06},     {"1f", 0x1F},
        {"1000", 0x1000},     {"  0x1fzz", 0x1F},      {"-1f", -0x1F},
        {"zzz", 0},           {"", 0},                 {"0x", 0},
        {"7fffffff", INT_MAX}, {"0x80000000", 0},       {"ffffffffffffffffffff", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::parseHexId(c.text), c.expected) << "'" << c.text << "'";

    // A JSON number is read as hexadecimal digits; an unreadable id is passed over
    // like a missing one, so the default holds.
    Config config;
    add(config, "ids.json", R"({"device_settings": {"device_vid": 1000, "device_pid": "zzz"}})");
    // The JSON number 1000 is taken as the hex digits 1000, so 0x1000 (4096).
    EXPECT_EQ(config.getDeviceVid(), 0x1000);
    EXPECT_EQ(config.getDevicePid(), 0x9E06);
}

TEST_F(ServiceConfigParserTest, ValuesThatDoNotConvert)
{
    Config config;
    add(config, "base.json", R"({"service_settings": {"enable_async_dma": false}})");
    add(config, "odd.json", R"({
        "service_settings": {"enable_async_dma": "on", "max_graph_number": "7 graphs"},
        "debug_settings": {"debug_process": {"task_manager": true, "device": "ON"}}
    })");
    // "on" is no bool: the earlier file's false shows through.
    EXPECT_FALSE(config.getEnableAsyncDma());
    // '7 graphs' is no whole number, and no earlier file set the key, so the default 0 stays.
    EXPECT_EQ(config.getMaxGraphNumber(), 0);
    // A JSON true is not the text "on", and "ON" differs in case, so both switches stay off.
    EXPECT_FALSE(config.getDebugProcessTaskManager());
    EXPECT_FALSE(config.getDebugProcessDevice());

    Config onOnly;
    add(onOnly, "odd.json", R"({"service_settings": {"enable_async_dma": "on"}})");
    // Here the result is enable_async_dma's default true, since no earlier file set the key; the
    // "on" itself is passed over.
    EXPECT_TRUE(onOnly.getEnableAsyncDma());
}

TEST_F(ServiceConfigParserTest, UserGroupComesOnlyFromTheInstallDirectory)
{
    const std::string install = m_dir.file("install");
    const std::string home = m_dir.file("home");
    ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((install + "/config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ScopedEnv installEnv("VEXA_INSTALL_DIR", install);
    ScopedEnv homeEnv("HOMEPATH", home);
    // HOMEPATH points at home, whose .vexa_service.config sets a user group that must be ignored.
    m_dir.write("home/.vexa_service.config", R"({"security_settings": {"user_group": "mine"}})");
    const std::string cli = m_dir.write("cli.json", R"({"security_settings": {"user_group": "cli"},
        "service_settings": {"max_graph_number": 6}})");

    {
        Config config;
        // No install file exists yet: the CLI file's max_graph_number applies, but its user_group
        // does not, nor the home file's.
        config.appendServiceConfigFiles({cli});
        EXPECT_EQ(config.getUserGroup(), "users");
        EXPECT_EQ(config.getMaxGraphNumber(), 6);
    }

    m_dir.write("install/config/vexa_service.config",
                R"({"security_settings": {"user_group": "vexa"}})");
    Config config;
    // With the install file in place its user_group wins and appending prints nothing.
    const std::string out = captureStdout([&] { config.appendServiceConfigFiles({cli}); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(config.getUserGroup(), "vexa");
}

TEST_F(ServiceConfigParserTest, MissingInstallFileIsReportedAndDefaultsHold)
{
    const std::string install = m_dir.file("install");
    ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
    ScopedEnv installEnv("VEXA_INSTALL_DIR", install);
    // HOMEPATH names a directory never created, so no home file is found and nothing about it is
    // printed.
    ScopedEnv homeEnv("HOMEPATH", m_dir.file("nohome"));

    Config config;
    const std::string out = captureStdout([&] { config.appendServiceConfigFiles({}); });
    // Exactly one line: the ERROR naming the missing install file, after which the defaults below
    // still hold.
    EXPECT_EQ(countOccurrences(out, "\n"), 1u) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: config file '" + install + "/config/vexa_service.config' is not exist"),
              std::string::npos)
        << out;
    EXPECT_EQ(config.getServerMaxTaskNumber(), 300);
    EXPECT_EQ(config.getUserGroup(), "users");
    EXPECT_EQ(config.readLogLevelMask(), 204);
}

TEST_F(ServiceConfigParserTest, PerClassDefaultWarnsOnlyForTheListedClass)
{
    Config config;
    // Only subclass 2 is listed, and it sets max_graph_per_device but not
    // device_schedule_interval.
    add(config, "classes.json", R"({"scheduler_config": [{"subclass": 2, "max_graph_per_device": 2}]})");
    struct Case {
        int subclass;
        size_t warnings;
    };
    // Subclass 2 is listed yet lacks the key, so the default comes with one warning; subclass 1 is
    // not listed at all and gets the default silently.
    for (const Case& c : {Case{2, 1}, Case{1, 0}}) {
        int value = 0;
        const std::string out = captureStdout([&] { value = config.getDeviceScheduleInterval(c.subclass); });
        EXPECT_EQ(value, 5000);
        EXPECT_EQ(countOccurrences(out, "Warning: Cannot find key, path=scheduler_config.device_schedule_interval "
                             "subclass=2, use default value: 5000."),
                  c.warnings)
            << out;
        EXPECT_EQ(countOccurrences(out, "\n"), c.warnings) << out;
    }
    EXPECT_EQ(config.getMaxGraphPerDevice(2), 2);
    // Subclass 1 falls back to the default 1.
    EXPECT_EQ(config.getMaxGraphPerDevice(1), 1);
}

TEST_F(ServiceConfigParserTest, ANegativeDeviceCountIsPassedOverForTheDefault)
{
    Config config;
    // A device count of -2 is out of range, so the default 0 is returned rather than the negative
    // value.
    add(config, "neg.json", R"({"scheduler_config": [{"subclass": 0, "stream_device_number": -2}]})");
    EXPECT_EQ(config.getStreamDeviceNumber(0), 0);
}

// The sample files that are installed hold nothing the programs would pass over.
TEST_F(ServiceConfigParserTest, TheInstalledSampleFilesHoldOnlyUsableValues)
{
    // VEXA_SOURCE_DIR is a macro naming the source tree that holds the sample files.
    const std::string dir = std::string(VEXA_SOURCE_DIR) + "/dist/config/";
    Config service;
    ASSERT_TRUE(service.appendConfigFile(dir + "vexa_service.config", true));
    EXPECT_EQ(captureStdout([&] { service.reportUnusableValues(); }), "");

    // A local subclass gives the boot tool's parser an instance of its own, as Config does for the
    // service parser.
    class BootToolConfig : public SelvaneConfigParser {};
    BootToolConfig bootTool;
    ASSERT_TRUE(bootTool.appendConfigFile(dir + "vexa_selvane.config", true));
    EXPECT_EQ(captureStdout([&] { bootTool.reportUnusableValues(); }), "");
    // The sample boot-tool file is expected to select scan mode with a device total of 0.
    EXPECT_EQ(bootTool.getWorkMode(), "scan");
    EXPECT_EQ(bootTool.getTotalDeviceNum(), 0);
}

// An unknown key, a value of the wrong kind and one out of range are each named once
// with their file and the value used instead; a value that does not fit is passed
// over for the earlier file's.
TEST_F(ServiceConfigParserTest, UnusableValuesAreNamedWithTheValueUsed)
{
    Config config;
    // The earlier file sets max_cached_graph_number to 6, which the later file's out-of-range 0
    // must not replace.
    const std::string base = add(config, "base.json", R"({"service_settings": {"max_cached_graph_number": 6}})");
    // odd.json holds one problem of each kind: a value below its minimum, a non-number, an unknown
    // top-level key, a class value past its range, an unknown nested object, an array element that
    // is no object, and a log switch given a JSON bool.
    const std::string odd = add(config, "odd.json", R"({
        "service_settings": {"max_cached_graph_number": 0, "max_inference_number": "many", "colour": "red"},
        "scheduler_config": [{"subclass": 1, "max_graph_per_device": 3, "extra": {"a": 1}}, 5],
        "log_level": {"log_info": true}})");
    EXPECT_EQ(config.getMaxCachedGraphNumber(), 6) << "0 is out of range: the earlier file's value holds";
    // Nothing was printed while appending; the problems are gathered and printed only here.
    const std::string out = captureStdout([&] { config.reportUnusableValues(); });
    // A top-level key falls back to the earlier value or the default and says which, while a
    // per-class value is ignored and names its default; 'max_inference_number' shows '4' (the
    // default) because no earlier file set it.
    const std::string lines[] = {
        "key 'service_settings.max_cached_graph_number' has value '0', which is not a whole number of at least 1; "
        "'6' is used.",
        "key 'service_settings.max_inference_number' has value 'many', which is not a whole number of at least "
        "0; '4' (the default) is used.",
        "unknown key 'service_settings.colour' (value 'red') is ignored.",
        "key 'scheduler_config[].max_graph_per_device' has value '3', which is not a whole number from 1 to 2; it "
        "is ignored (default '1').",
        "unknown key 'scheduler_config[].extra' (value {...}) is ignored.",
        "an element '5' of 'scheduler_config' is not an object; it is ignored.",
        "key 'log_level.log_info' has value 'true', which is not \"on\" or \"off\"; 'on' (the default) is used.",
    };
    for (const std::string& line : lines)
        EXPECT_EQ(countOccurrences(out, "Warning: config file '" + odd + "': " + line), 1u) << line << "\n" << out;
    // Seven newlines for seven warnings: each is one line and nothing else is printed.
    EXPECT_EQ(countOccurrences(out, "\n"), 7u) << out;
    // The base file had nothing unusable, so its path appears nowhere.
    EXPECT_EQ(out.find(base), std::string::npos) << out;
}

// A text key with a fixed set of values treats a text outside the set like any other
// unusable value: one WARN naming it and the value used, and the lookup passes it over.
TEST_F(ServiceConfigParserTest, TextOutsideAKeysSetIsNamedAndPassedOver)
{
    struct Case {
        std::string (S::*getter)() const;
        const char* key;
        const char* bad;
        const char* expected;
    };
    // Case matters per key: "BASE" is refused for client_snapshot_mode, whose message lacks "(in
    // any case)", while task_scheduler and device_snapshot_mode accept any case.
    const Case cases[] = {
        {&S::getTaskScheduler, "service_settings.task_scheduler", "fifo",
         "one of \"polling\" \"fcfs\" (in any case)"},
        {&S::getGraphIdentity, "debug_settings.graph_identity", "sha", "one of \"hash\" \"name\""},
        {&S::getTensorContainer, "debug_settings.tensor_container", "x", "one of \"default\" \"system\""},
        {&S::getClientSnapshotMode, "debug_settings.info_printer.client_snapshot_mode", "BASE",
         "one of \"none\" \"base\""},
        {&S::getGraphSnapshotMode, "debug_settings.info_printer.graph_snapshot_mode", "full",
         "one of \"none\" \"base\""},
        {&S::getTaskSnapshotMode, "debug_settings.info_printer.task_snapshot_mode", "on",
         "one of \"none\" \"base\""},
        {&S::getDeviceSnapshotMode, "debug_settings.info_printer.device_snapshot_mode", "huge",
         "one of \"none\" \"base\" \"full\" (in any case)"},
    };
    for (const Case& c : cases) {
        boost::property_tree::ptree tree;
        tree.put(c.key, c.bad);
        std::ostringstream json;
        boost::property_tree::write_json(json, tree);
        // A fresh parser per case, so the only value set is the bad one and the getter must fall
        // back to the default.
        Config config;
        const std::string file = add(config, "bad.json", json.str());
        EXPECT_EQ((config.*c.getter)(), keyDefault(c.key)) << c.key;
        const std::string out = captureStdout([&] { config.reportUnusableValues(); });
        EXPECT_NE(out.find(std::string("Warning: config file '") + file + "': key '" + c.key + "' has value '" +
                           c.bad + "', which is not " + c.expected + "; '" + keyDefault(c.key) +
                           "' (the default) is used."),
                  std::string::npos)
            << out;
        // One line per case: the bad text draws a single warning.
        EXPECT_EQ(countOccurrences(out, "\n"), 1u) << out;
    }
    // Every value of the sets is taken without a word, in any case where the reader
    // lower-cases it.
    Config config;
    // Mixed-case texts for keys that accept any case; device_snapshot_style is not among the cases
    // above since it takes any text.
    add(config, "good.json", R"({"service_settings": {"task_scheduler": "Fcfs"},
        "debug_settings": {"graph_identity": "name", "tensor_container": "system",
            "info_printer": {"client_snapshot_mode": "base", "device_snapshot_mode": "BASE",
                             "device_snapshot_style": "Table"}}})");
    EXPECT_EQ(captureStdout([&] { config.reportUnusableValues(); }), "");
    // The getter returns the text as written, not lower-cased.
    EXPECT_EQ(config.getTaskScheduler(), "Fcfs");
    EXPECT_EQ(config.getDeviceSnapshotMode(), "BASE");
}

TEST(ServiceConfigParserSingletonTest, OneInstance)
{
    // getInstance hands out the same object on every call.
    EXPECT_EQ(&ServiceConfigParser::getInstance(), &ServiceConfigParser::getInstance());
}

} // namespace
} // namespace vexa
