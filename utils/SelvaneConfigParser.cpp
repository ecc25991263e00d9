#include "utils/SelvaneConfigParser.h"

namespace vexa {

void SelvaneConfigParser::appendSelvaneConfigFiles(const std::vector<std::string>& commandLineFiles)
{
    appendLayeredConfigFiles("/config/vexa_selvane.config", "/.vexa_selvane.config", commandLineFiles);
}

int SelvaneConfigParser::getBootedDeviceVid() const { return parseHexId(get("booted_device_settings.vid", "0x5A1D")); }
int SelvaneConfigParser::getBootedDevicePid() const { return parseHexId(get("booted_device_settings.pid", "0x9E06")); }
int SelvaneConfigParser::getUnbootDeviceVid() const { return parseHexId(get("unboot_device_settings.vid", "0x5A1D")); }
int SelvaneConfigParser::getUnbootDevicePid() const { return parseHexId(get("unboot_device_settings.pid", "0x7C42")); }

std::vector<FirmwareConfig> SelvaneConfigParser::getFirmwareSettings() const
{
    return parseFwFromConfigList("firmware_settings", "Invalid firmware settings");
}

int SelvaneConfigParser::getStartupWaitTimeout() const { return get("selvane_settings.startup_wait_timeout", 1000000); }
int SelvaneConfigParser::getTotalDeviceNum() const { return get("selvane_settings.total_device_num", 8); }

std::string SelvaneConfigParser::getWorkMode() const
{
    return get("selvane_settings.work_mode", "scan") == "hotplug" ? "hotplug" : "scan";
}

bool SelvaneConfigParser::getAbortIfHwResetFailed() const { return get("selvane_settings.abort_if_hw_reset_failed", false); }
bool SelvaneConfigParser::getAbortIfDeviceNumNotMet() const { return get("selvane_settings.abort_if_device_num_not_met", false); }
std::string SelvaneConfigParser::getUserGroup() const { return getDefault("security_settings.user_group", "users"); }

} // namespace vexa
