/*
 * Tests SelvaneConfigParser against JSON config files written into a temporary install directory.
 * It covers default values, values gathered from several appended files, and how the firmware list
 * is chosen and its entries checked. The fixture points VEXA_INSTALL_DIR at the temporary
 * directory and creates the firmware and config folders. It gives each test a parser of its own,
 * so the process-wide instance is left alone. Stdout is captured while the firmware list is read,
 * and error lines are counted from it. Free tests at the end check the absolute-path rule and how
 * a firmware path is joined from an install directory.
 */
#include "utils/SelvaneConfigParser.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ostream>

namespace vexa {

// Lets gtest print a FirmwareConfig as {name, num, path} when a list comparison fails, instead of
// raw bytes.
inline void PrintTo(const FirmwareConfig& f, std::ostream* os)
{
    *os << "{" << f.deviceName << ", " << f.deviceNum << ", " << f.firmwarePath << "}";
}

// Compares all three fields; EXPECT_EQ on whole Firmwares vectors needs this operator.
inline bool operator==(const FirmwareConfig& a, const FirmwareConfig& b)
{
    return a.deviceName == b.deviceName && a.deviceNum == b.deviceNum && a.firmwarePath == b.firmwarePath;
}

namespace {

using test::captureStdout;
using test::countOccurrences;
using test::ScopedEnv;
using test::TempDir;
using Firmwares = std::vector<FirmwareConfig>;

// A parser of the test's own; the program has only the process-wide one.
class Parser : public SelvaneConfigParser {};


// An install directory with a firmware folder, and a parser of our own.
class SelvaneConfigParserTest : public ::testing::Test {
protected:
    // m_dir is declared before m_install, so the temporary directory exists before the variable is
    // pointed into it. Members are destroyed in reverse order, so m_install goes before m_dir.
    SelvaneConfigParserTest() : m_install("VEXA_INSTALL_DIR", m_dir.file("install"))
    {
        // Starts each test from the default log mask, so a mask set elsewhere in the process does
        // not change which lines are printed and counted.
        Log::setLevelMask(kDefaultLogMask);
        boost::filesystem::create_directories(fwDir());
        boost::filesystem::create_directories(m_dir.file("install/config"));
    }

    std::string install() const { return m_dir.file("install"); }
    std::string fwDir() const { return m_dir.file("install/lib/daxrt"); }
    // Writes a placeholder image into the firmware folder and returns its full path, which is the
    // form resolved firmware paths are compared against.
    std::string image(const std::string& name) const { return m_dir.write("install/lib/daxrt/" + name, "fw"); }

    // Writes the JSON at a path relative to the temporary directory and appends it to the parser.
    // The order of add calls is the order of appending, and later tests show that this order
    // decides which file's value wins.
    std::string add(const std::string& relative, const std::string& json)
    {
        const std::string path = m_dir.write(relative, json);
        EXPECT_TRUE(m_parser.appendConfigFile(path, true)) << path;
        return path;
    }

    // Reads the firmware list while capturing stdout into out, because entries that fail their
    // checks are reported by printing rather than through the return value.
    Firmwares firmwares(std::string& out)
    {
        Firmwares list;
        out = captureStdout([&] { list = m_parser.getFirmwareSettings(); });
        return list;
    }

    TempDir m_dir;
    ScopedEnv m_install;
    Parser m_parser;
};

TEST_F(SelvaneConfigParserTest, Defaults)
{
    const std::string out = captureStdout([&] {
        EXPECT_EQ(m_parser.getBootedDeviceVid(), 0x5A1D);
        EXPECT_EQ(m_parser.getBootedDevicePid(), 0x9E06);
        EXPECT_EQ(m_parser.getUnbootDeviceVid(), 0x5A1D);
        EXPECT_EQ(m_parser.getUnbootDevicePid(), 0x7C42);
        EXPECT_TRUE(m_parser.getFirmwareSettings().empty());
        EXPECT_EQ(m_parser.getStartupWaitTimeout(), 1000000);
        EXPECT_EQ(m_parser.getTotalDeviceNum(), 8);
        EXPECT_EQ(m_parser.getWorkMode(), "scan");
        EXPECT_FALSE(m_parser.getAbortIfHwResetFailed());
        EXPECT_FALSE(m_parser.getAbortIfDeviceNumNotMet());
        EXPECT_EQ(m_parser.getUserGroup(), "users");
        EXPECT_EQ(m_parser.readLogLevelMask(), 204);
    });
    // Reading every default prints nothing at all.
    EXPECT_EQ(out, "");
    // The process-wide instance is the one the device monitor reads.
    EXPECT_EQ(SelvaneConfigParser::getInstance().getUnbootDevicePid(), 0x7C42);
}

TEST_F(SelvaneConfigParserTest, ConfiguredValues)
{
    // This path is the config file under the install directory's config folder, which
    // VEXA_INSTALL_DIR points at.
    add("install/config/vexa_selvane.config", R"({"security_settings": {"user_group": "vexa"},
        "booted_device_settings": {"vid": "0x1234"}})");
    add("user.json", R"({
        "security_settings": {"user_group": "wheel"},
        "booted_device_settings": {"pid": "9e07"},
        "unboot_device_settings": {"vid": "zzz", "pid": 1000},
        "selvane_settings": {"startup_wait_timeout": 5000, "total_device_num": 2,
            "abort_if_hw_reset_failed": true, "abort_if_device_num_not_met": 1},
        "log_level": {"log_debug": "on"}
    })");
    // The vid comes from the install config, because user.json sets only the booted pid; values
    // from different files combine key by key.
    EXPECT_EQ(m_parser.getBootedDeviceVid(), 0x1234);
    EXPECT_EQ(m_parser.getBootedDevicePid(), 0x9E07);
    EXPECT_EQ(m_parser.getUnbootDeviceVid(), 0x5A1D); // not a number: the default
    // The number 1000 is read as hex digits, giving 0x1000, just as the string 9e07 gave 0x9E07.
    EXPECT_EQ(m_parser.getUnbootDevicePid(), 0x1000); // digits are hex
    EXPECT_EQ(m_parser.getStartupWaitTimeout(), 5000);
    EXPECT_EQ(m_parser.getTotalDeviceNum(), 2);
    EXPECT_TRUE(m_parser.getAbortIfHwResetFailed());
    // abort_if_device_num_not_met given as the number 1 counts as true.
    EXPECT_TRUE(m_parser.getAbortIfDeviceNumNotMet());
    EXPECT_EQ(m_parser.getUserGroup(), "vexa"); // the install directory's file alone
    // Turning log_debug on moves the mask from the default 204 to 206.
    EXPECT_EQ(m_parser.readLogLevelMask(), 206);

    struct Mode {
        const char* text;
        const char* mode;
    };
    // Only the exact lower-case word hotplug selects hotplug. A different case, a trailing space
    // or an empty string all fall back to scan.
    for (const Mode m : {Mode{"hotplug", "hotplug"}, Mode{"Hotplug", "scan"}, Mode{"scan", "scan"},
                         Mode{"hotplug ", "scan"}, Mode{"", "scan"}}) {
        // A fresh parser for each case, so a mode appended for an earlier case cannot be the one
        // read.
        Parser parser;
        ASSERT_TRUE(parser.appendConfigFile(
            m_dir.write("mode.json", std::string(R"({"selvane_settings": {"work_mode": ")") + m.text + "\"}}"), true));
        EXPECT_EQ(parser.getWorkMode(), m.mode) << '"' << m.text << '"';
    }
}

TEST_F(SelvaneConfigParserTest, FirmwareEntriesFollowTheCountAndPathRules)
{
    const std::string x = image("x.zlpak");
    const std::string preferred = image("usb-kr7x1x.zlpak");
    const std::string absolute = m_dir.write("elsewhere.zlpak", "fw");
    // Four of the ten entries are dropped, each with one error line: a with num 0, default with
    // num -1, a with an empty path, and b whose file is missing. Only the default name may take
    // num 0, and an empty path is accepted only for it. The path default resolves to the preferred
    // image for any name, as with d. The num given as the string 4 is read as 4.
    add("fw.json", R"({"firmware_settings": [
        {"name": "default", "num": 0, "path": "default"},
        {"name": "a", "num": 0, "path": "x.zlpak"},
        {"name": "default", "num": -1, "path": "default"},
        {"name": "a", "num": 2, "path": ""},
        {"name": "default", "num": 1, "path": ""},
        {"name": "a", "num": 2, "path": "x.zlpak"},
        {"name": "b", "num": 1, "path": "missing.zlpak"},
        {"name": "c", "num": 3, "path": ")" + absolute + R"("},
        {"name": "d", "num": 1, "path": "default"},
        {"name": "e", "num": "4", "path": "x.zlpak"}
    ]})");
    std::string out;
    EXPECT_EQ(firmwares(out), (Firmwares{{"default", 0, preferred},
                                         {"default", 1, preferred},
                                         {"a", 2, x},
                                         {"c", 3, absolute},
                                         {"d", 1, preferred},
                                         {"e", 4, x}}));
    EXPECT_EQ(countOccurrences(out, "ERROR"), 4u) << out;
    EXPECT_EQ(countOccurrences(out, "Error: invalid bootNum 0 for firmware a, skip this firmware"), 1u) << out;
    EXPECT_EQ(countOccurrences(out, "Error: invalid bootNum -1 for firmware default, skip this firmware"), 1u) << out;
    EXPECT_EQ(countOccurrences(out, "Error: invalid firmwarePath \"\" for non-default firmware"), 1u) << out;
    EXPECT_EQ(countOccurrences(out, "Error: invalid firmwarePath \"" + fwDir() + "/missing.zlpak\""), 1u) << out;

    // Without the preferred default image the other one is named, present or not.
    boost::filesystem::remove(preferred);
    // An empty argument still yields a path under the fixture's install directory, and the
    // fallback name is returned though no such file exists yet.
    EXPECT_EQ(getDefaultFWPathFromInstallDir(""), fwDir() + "/usb-kr7310.zlpak");
    const std::string fallback = image("usb-kr7310.zlpak");
    // Once the fallback image exists, the default entry resolves to it.
    EXPECT_EQ(firmwares(out).front(), (FirmwareConfig{"default", 0, fallback}));
}

// The list is not merged across files. The newest appended file that has firmware_settings
// supplies all of it, and files without that key are passed over, so the install config's entry i
// is absent.
TEST_F(SelvaneConfigParserTest, NewestFileWithTheListSuppliesItWhole)
{
    const std::string a = image("a.zlpak");
    const std::string b = image("b.zlpak");
    add("install/config/vexa_selvane.config", R"({"firmware_settings": [{"name": "i", "num": 1, "path": "a.zlpak"}]})");
    add("cmd.json", R"({"firmware_settings": [{"name": "c", "num": 2, "path": "b.zlpak"}]})");
    add("later.json", R"({"selvane_settings": {"total_device_num": 3}})"); // no list: passed over
    std::string out;
    EXPECT_EQ(firmwares(out), (Firmwares{{"c", 2, b}}));
    EXPECT_EQ(out, "");
}

TEST_F(SelvaneConfigParserTest, FaultyElementHandsOverToTheFileBefore)
{
    const std::string a = image("a.zlpak");
    // The install config's list is the one that takes over when the later file's list turns out
    // faulty.
    add("install/config/vexa_selvane.config", R"({"firmware_settings": [{"name": "i", "num": 1, "path": "a.zlpak"}]})");
    struct Case {
        const char* faulty;
        size_t errors;
    };
    // The element without a path cuts the list short with no error line. The one whose num is text
    // that is not a number prints one error. In both cases the entry named after, which follows
    // the fault, is dropped.
    for (const Case c : {Case{R"({"name": "bad", "num": 1})", 0}, Case{R"({"name": "bad", "num": "two", "path": "a.zlpak"})", 1}}) {
        Parser parser;
        // Appended first, so this is the earlier file whose entries follow the kept ones.
        ASSERT_TRUE(parser.appendConfigFile(install() + "/config/vexa_selvane.config", true));
        ASSERT_TRUE(parser.appendConfigFile(
            m_dir.write("cmd.json", std::string(R"({"firmware_settings": [{"name": "first", "num": 1, "path": "a.zlpak"}, )") +
                                        c.faulty + R"(, {"name": "after", "num": 1, "path": "a.zlpak"}]})"),
            true));
        Firmwares list;
        const std::string out = captureStdout([&] { list = parser.getFirmwareSettings(); });
        // Entries before the faulty one stay; the earlier file's follow them.
        EXPECT_EQ(list, (Firmwares{{"first", 1, a}, {"i", 1, a}})) << c.faulty;
        EXPECT_EQ(countOccurrences(out, "ERROR"), c.errors) << out;
        EXPECT_EQ(countOccurrences(out, "Error: Invalid firmware settings"), c.errors) << out;
    }
}

TEST_F(SelvaneConfigParserTest, WithoutInstallDirectoryOnlyAbsolutePathsResolve)
{
    const std::string absolute = m_dir.write("abs.zlpak", "fw");
    add("fw.json", R"({"firmware_settings": [
        {"name": "a", "num": 1, "path": "x.zlpak"},
        {"name": "default", "num": 0, "path": "default"},
        {"name": "b", "num": 1, "path": ")" + absolute + R"("}
    ]})");
    // The variable is unset only after the files were added, which shows the install directory is
    // looked up when the list is read, not when a file is appended.
    ScopedEnv unset("VEXA_INSTALL_DIR", nullptr);
    std::string out;
    EXPECT_EQ(firmwares(out), (Firmwares{{"b", 1, absolute}}));
    // The two relative paths, x.zlpak and default, each need the install directory, so there are
    // two lookup errors and two empty paths. Only the absolute path resolves.
    EXPECT_EQ(countOccurrences(out, "Error: failed to getEnv('VEXA_INSTALL_DIR')"), 2u) << out;
    EXPECT_EQ(countOccurrences(out, "Error: invalid firmwarePath \"\""), 2u) << out;
}

TEST(FirmwarePaths, AbsoluteMeansFromTheRoot)
{
    struct Case {
        const char* path;
        bool absolute;
    };
    // Only a leading slash makes a path absolute, so a drive-letter path counts as relative.
    for (const Case c : {Case{"/fw/image", true}, Case{"/", true}, Case{"fw/image", false}, Case{"./image", false},
                         Case{"", false}, Case{"C:\\fw\\image", false}}) {
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
    }
    // A firmware path is the install directory, then lib/daxrt, then the file name.
    EXPECT_EQ(buildFwPath("/opt/vexa", "x.zlpak"), "/opt/vexa/lib/daxrt/x.zlpak");
}

} // namespace
} // namespace vexa
