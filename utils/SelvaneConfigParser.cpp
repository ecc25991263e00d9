/*
 * Declares the boot tool's configuration keys once and reads them back through the ConfigParser
 * accessors. buildKeys lists each key with its kind, default and range, then appends the shared
 * log-level keys. keys() keeps the result in a function-local static, which the constructor
 * installs as the parser's table. Each getter looks its value up by the same dotted name used in
 * the table, so renaming a key means changing it in both places.
 */
#include "utils/SelvaneConfigParser.h"

#include <climits>

namespace vexa {

namespace {

std::vector<ConfigKey> buildKeys()
{
    using K = ConfigKey;
    // Names with "[]." describe the fields of each entry in the firmware_settings list.
    std::vector<ConfigKey> keys = {
        K::hexId("booted_device_settings.vid", "0x5A1D"),
        K::hexId("booted_device_settings.pid", "0x9E06"),
        K::hexId("unboot_device_settings.vid", "0x5A1D"),
        K::hexId("unboot_device_settings.pid", "0x7C42"),
        K::list("firmware_settings"),
        K::text("firmware_settings[].name", ""),
        K::integer("firmware_settings[].num", "0", 0, INT_MAX),
        K::text("firmware_settings[].path", ""),
        K::integer("selvane_settings.startup_wait_timeout", "1000000", 0, INT_MAX),
        K::integer("selvane_settings.total_device_num", "8", 0, INT_MAX),
        K::choice("selvane_settings.work_mode", "scan", "scan|hotplug"),
        K::boolean("selvane_settings.abort_if_hw_reset_failed", "false"),
        K::boolean("selvane_settings.abort_if_device_num_not_met", "false"),
        K::text("security_settings.user_group", "users"),
    };
    keys.insert(keys.end(), logLevelKeys().begin(), logLevelKeys().end());
    return keys;
}

} // namespace

const std::vector<ConfigKey>& SelvaneConfigParser::keys()
{
    // The table is built on the first call. C++ runs this initialisation once even with concurrent
    // callers, and the table lives until the process ends, so the pointer that setKeyTable keeps
    // stays valid.
    static const std::vector<ConfigKey> table = buildKeys();
    return table;
}

SelvaneConfigParser::SelvaneConfigParser()
{
    setKeyTable(&keys());
}

ConfigParser::LayeredFiles SelvaneConfigParser::appendSelvaneConfigFiles(const std::vector<std::string>& commandLineFiles)
{
    return appendLayeredConfigFiles("/config/vexa_selvane.config", "/.vexa_selvane.config", commandLineFiles);
}

int SelvaneConfigParser::getBootedDeviceVid() const { return parseHexId(textOf("booted_device_settings.vid")); }
int SelvaneConfigParser::getBootedDevicePid() const { return parseHexId(textOf("booted_device_settings.pid")); }
int SelvaneConfigParser::getUnbootDeviceVid() const { return parseHexId(textOf("unboot_device_settings.vid")); }
int SelvaneConfigParser::getUnbootDevicePid() const { return parseHexId(textOf("unboot_device_settings.pid")); }

std::vector<FirmwareConfig> SelvaneConfigParser::getFirmwareSettings() const
{
    return parseFwFromConfigList("firmware_settings", "Invalid firmware settings");
}

int SelvaneConfigParser::getStartupWaitTimeout() const { return intOf("selvane_settings.startup_wait_timeout"); }
int SelvaneConfigParser::getTotalDeviceNum() const { return intOf("selvane_settings.total_device_num"); }

std::string SelvaneConfigParser::getWorkMode() const
{
    return textOf("selvane_settings.work_mode") == "hotplug" ? "hotplug" : "scan";
}

bool SelvaneConfigParser::getAbortIfHwResetFailed() const { return boolOf("selvane_settings.abort_if_hw_reset_failed"); }
bool SelvaneConfigParser::getAbortIfDeviceNumNotMet() const { return boolOf("selvane_settings.abort_if_device_num_not_met"); }
std::string SelvaneConfigParser::getUserGroup() const
{
    // Reads through getDefault with the key's own default text, "users", rather than through
    // textOf.
    return getDefault("security_settings.user_group", keyOf("security_settings.user_group").defaultText);
}

} // namespace vexa
