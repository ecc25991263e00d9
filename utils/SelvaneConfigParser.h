#pragma once

#include "utils/ConfigParser.h"
#include "utils/FirmwareConfig.h"
#include "utils/Singleton.h"

#include <string>
#include <vector>

namespace vexa {

// The boot tool's configuration: one getter per key with its built-in default.
// The device monitor reads the unbooted ids from it in both programs; only the
// boot tool appends files. Filled by the start-up thread before anyone reads;
// afterwards only read, from any thread, without a lock.
class SelvaneConfigParser : public ConfigParser, public Singleton<SelvaneConfigParser> {
public:
    // Every key the boot tool reads, with its kind, default and range.
    static const std::vector<ConfigKey>& keys();

    // The install directory's file (a missing one is reported), the per-user file,
    // then the --config-file files in command-line order.
    LayeredFiles appendSelvaneConfigFiles(const std::vector<std::string>& commandLineFiles);

    // USB ids, written as hex text; 0 when the text holds no valid id.
    int getBootedDeviceVid() const;
    int getBootedDevicePid() const;
    int getUnbootDeviceVid() const;
    int getUnbootDevicePid() const;

    std::vector<FirmwareConfig> getFirmwareSettings() const;
    int getStartupWaitTimeout() const; // milliseconds
    int getTotalDeviceNum() const;
    // "hotplug" only for exactly that text; anything else is "scan".
    std::string getWorkMode() const;
    bool getAbortIfHwResetFailed() const;
    bool getAbortIfDeviceNumNotMet() const;
    // From the install directory's file alone.
    std::string getUserGroup() const;

protected:
    // One per process, through getInstance(); tests derive to get their own.
    SelvaneConfigParser();

private:
    friend class Singleton<SelvaneConfigParser>;
};

} // namespace vexa
